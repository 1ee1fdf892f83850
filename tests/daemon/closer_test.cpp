// The shutdown's report of a failed closer.
#include <gtest/gtest.h>

#include "daemon/closer.h"
#include "support/log_capture.h"

namespace hushmere::testing {
namespace {

TEST(LogCloseError, RunsTheCloserOnceAndWarnsOnlyOnFailure) {
  struct Case {
    const char* component;
    base::Error result;
    std::vector<std::string> wantRecords;
  };
  // A default Error stands for success and expects no record; values containing spaces appear
  // quoted in the record, while a single word such as closed appears bare.
  const Case cases[] = {
      {"Socket controller", {}, {}},
      {"D-Bus controller", base::Error::New("failed releasing name: connection closed"),
       {"WARN Failed to close component component=\"D-Bus controller\" "
        "error=\"failed releasing name: connection closed\""}},
      {"Socket controller", base::Error::New("closed"),
       {"WARN Failed to close component component=\"Socket controller\" error=closed"}},
  };
  for (const Case& c : cases) {
    // A fresh capture per case keeps one case's records from showing up in the next.
    LogCapture log;
    int runs = 0;
    // The closer counts its own runs, so the check below proves logCloseError calls it exactly
    // once whatever it returns.
    daemon::logCloseError(*log.Logger(), c.component, [&] {
      ++runs;
      return c.result;
    });
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(log.Records(), c.wantRecords);
  }
}

}  // namespace
}  // namespace hushmere::testing
