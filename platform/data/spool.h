// The rows of a large output data set written ahead, as CSV text, to a
// temporary file beside the data set's file: the rows never stand whole in
// memory, and the file takes its final name only when the data set is saved
// whole (DataLibrary::save); a spool that is not saved removes its file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace kov {

struct OutputSpool {
  OutputSpool() = default;
  OutputSpool(const OutputSpool&) = delete;
  OutputSpool& operator=(const OutputSpool&) = delete;
  ~OutputSpool() { discard(); }

  // Closes and removes the temporary file, if any.
  void discard();
  bool started() const { return fd >= 0 || failed; }

  int fd = -1;                // the temporary file while it is written
  std::filesystem::path tmp;  // its name (empty: none, or renamed)
  std::size_t rows = 0;       // rows in it
  std::size_t bytes = 0;      // its length
  bool failed = false;        // a write failed: the data set cannot be saved
  std::string why;            // the first failure
  std::string buffer;         // the text of the rows on their way
};

}  // namespace kov
