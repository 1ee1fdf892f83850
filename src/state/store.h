// The daemon's own state files under $XDG_STATE_HOME/veltmoor/hushmere (or
// ~/.local/state/veltmoor/hushmere): what must outlive the process, such as
// an armed timer or the volumes a fade lowered. Each file is JSON with a
// format name and a version; a write replaces it whole (temporary file in the
// same directory, fsync, rename, fsync of the directory), so a kill at any
// moment leaves the old file or the new one, never a part. Our two
// directories are made 0700 and opened one level at a time without following
// links; a directory or file that is not ours, or a file that is not what we
// wrote, is never used: it is renamed aside to "<name>.bad" with one WARN.
//
// Files are small and written rarely, so the calls are plain blocking ones
// on the loop's thread.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/log.h"

namespace hushmere::state {

// $XDG_STATE_HOME when it is an absolute path, else $HOME/.local/state,
// followed by veltmoor/hushmere; empty when neither is known.
std::string DefaultDirectory();

class Store {
 public:
  // dir: the state directory; its last two levels are ours (made 0700 and
  // owned by us), the levels above are made as needed, 0700.
  Store(std::string dir, std::shared_ptr<base::Logger> logger);

  const std::string& Directory() const { return dir_; }

  // The document in name when it is there, ours, and of this format and
  // version; nullopt otherwise. A file that exists but cannot be used is set
  // aside with one WARN; no file (or no directory) is silence.
  std::optional<nlohmann::json> Read(const std::string& name, const std::string& format, int version);
  // Replaces name with doc, with "format" and "version" added. Not durable:
  // no fsync, so the new text survives a kill of the process (it is in the
  // kernel's cache) but perhaps not a power cut; the rename stays atomic.
  base::Error Write(const std::string& name, const std::string& format, int version, nlohmann::json doc,
                    bool durable = true);
  // Removes name; no file is no error.
  base::Error Remove(const std::string& name);

  // For the readers of a document: a value in it that does not make sense
  // makes the whole file unusable.
  void SetAside(const std::string& name, const std::string& reason);

 private:
  std::string dir_;
  std::shared_ptr<base::Logger> logger_;
};

}  // namespace hushmere::state
