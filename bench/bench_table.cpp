// Prints the table of today's figures against the targets of the next core
// change, from the "key<TAB>text" lines that the benchmarks kept
// (BENCH_FIGURES_FILE). A figure whose benchmark did not run shows as such.
//
//   bench_table <figures file>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

// Filled once by main from the figures file and read only through get. When a key appears on
// several lines, the last line's text wins.
std::map<std::string, std::string> figures;

// Falls back to "not run" for an absent key. A Today cell built from several keys can therefore
// mix real figures with "not run" for the benchmarks that were skipped.
std::string get(const std::string& key) {
  auto it = figures.find(key);
  return it == figures.end() ? "not run" : it->second;
}

// One line of the printed table. Its four strings go verbatim into the columns in declaration
// order, and an empty string leaves its cell blank.
struct Row {
  std::string figure;
  std::string before;  // at commit 21c1891, as measured before this benchmark was extended
  std::string target;
  std::string today;
};

}  // namespace

int main(int argc, char** argv) {
  // Exits with status 2 when there is not exactly one argument.
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_table <figures file>\n");
    return 2;
  }
  // If the file cannot be opened, getline fails at once and the map stays empty. Every Today cell
  // then reads "not run", and the program still exits 0.
  std::ifstream in(argv[1]);
  for (std::string line; std::getline(in, line);) {
    // Only the first tab splits key from text, so the text may hold further tabs. Lines without
    // any tab are skipped. For example, "idle.rss<TAB>6 MB" gives key "idle.rss" and text "6 MB".
    size_t tab = line.find('\t');
    if (tab != std::string::npos) figures[line.substr(0, tab)] = line.substr(tab + 1);
  }
  // Joins one entry per N with "; ", each looked up under "firing.<N>.<what>.<vs>". For example,
  // firing("last", "sdbus", {1, 10}) gives "N=1: " plus the text of firing.1.last.sdbus, then ";
  // N=10: " plus the text of firing.10.last.sdbus.
  auto firing = [](const char* what, const char* vs, std::initializer_list<int> ns) {
    std::string out;
    for (int n : ns) {
      out += (out.empty() ? "" : "; ") + std::string("N=") + std::to_string(n) + ": " +
             get("firing." + std::to_string(n) + "." + what + "." + vs);
    }
    return out;
  };
  // Each Today cell is built here, when the vector is constructed. The order of the entries is the
  // printed order of the rows.
  const std::vector<Row> rows = {
      {"threads, idle / 1,000 clients / burst with a stalled client", "4 / 4 / 4", "1 / 1 / 1",
       get("threads") + "; idle: " + get("idle.threads")},
      {"idle RSS", "7.1 MB (minimal GIO daemon 5.3-6.2, 4 threads)", "within 1 MB of the minimal sd-bus service",
       get("idle.rss")},
      {"firing, last Pause vs the sd-bus concurrent floor", "not measured (vs GIO floor 0.9-1.3x)",
       "<= 1.15x at every N", firing("last", "sdbus", {1, 10, 50, 200})},
      {"(the same vs the GIO concurrent floor)", "0.9-1.3x", "", firing("last", "gio", {1, 10, 50, 200})},
      {"first Pause vs playerctl's first Pause (playerctl timed from its fork and exec)",
       "0.77x at 10; 3.4x at 200; 32x at 1000", "<= 1x at every N", firing("first", "playerctl", {10, 200, 1000})},
      {"(first Pause, daemon vs playerctl, medians)", "", "", firing("first", "ms", {10, 200, 1000})},
      {"system calls per bus message, firing of 50 players (strace -f -c; the target counts per call made)", "11.4",
       "<= 5",
       "daemon " + get("syscalls.daemon") + "; sd-bus floor " + get("syscalls.sdbus") + "; GIO floor " +
           get("syscalls.gio")},
      {"create+cancel, 1 client, vs echo (mean per pair; p50; p99 per line)",
       "1.5-2.4x (make bench); 4.9-11x from outside", "<= 1.5x",
       get("socket.pair1.mean") + "; p50 " + get("socket.pair1.p50") + "; p99 " + get("socket.pair1.p99")},
      {"accepted create/cancel, 32 clients, vs the broadcast reference (mean per command; p50; p99)", "12.8-17.4x",
       "<= 2x",
       get("socket.accepted32.mean") + "; p50 " + get("socket.accepted32.p50") + "; p99 " +
           get("socket.accepted32.p99")},
      {"has p50 / p99 vs echo, quiet", "p50 ~1.25x, p99 ~1.2x", "p50 <= 1.1x, p99 <= 1.5x",
       get("socket.has1.p50") + " / " + get("socket.has1.p99")},
      {"get p50 / p99 vs echo, quiet", "", "p50 <= 1.1x, p99 <= 1.5x",
       get("socket.get1.p50") + " / " + get("socket.get1.p99")},
      {"has p50 / p99 vs echo, under load", "p99 8-60x", "p50 <= 1.1x, p99 <= 1.5x",
       get("socket.has1load.p50") + " / " + get("socket.has1load.p99")},
      {"get p50 / p99 vs echo, under load", "p99 8-60x", "p50 <= 1.1x, p99 <= 1.5x",
       get("socket.get1load.p50") + " / " + get("socket.get1load.p99")},
      {"D-Bus HasTimer round trip / CPU vs the minimal sd-bus service", "~1x of the GIO one", "<= 1.1x / <= 1.2x",
       get("dbus.HasTimer.rt.sdbus") + " / " + get("dbus.HasTimer.cpu.sdbus") +
           " (daemon / sd-bus / GIO: " + get("dbus.HasTimer.us") + ")"},
      {"exec to name owned vs the minimal sd-bus program", "1.06x of the GIO one", "<= 1.1x",
       get("startup.sdbus") + "; vs GIO " + get("startup.gio")},
      {"hushmerectl status vs playerctl status (wall)", "0.71x", "<= 0.5x", get("cli.status")},
      {"idle wake-ups per minute", "0", "0", get("wakeups")},
  };
  std::printf("\n==================== today against the targets ====================\n");
  // The second column holds Row::before. Cells are printed without escaping, so a '|' inside any
  // text adds a column to that row.
  std::printf("| Figure | 21c1891 | Target | Today |\n|---|---|---|---|\n");
  for (const Row& r : rows) {
    std::printf("| %s | %s | %s | %s |\n", r.figure.c_str(), r.before.c_str(), r.target.c_str(), r.today.c_str());
  }
  return 0;
}
