// What kov and its PNG converter (kov-png, a process of its own started
// beside kov) say to each other over the converter's socket: a request per
// drawing, an answer per request, in order.
//
// Request: the header, then `path_size` bytes of the file's path (as kov
// names it, for the converter's messages; none when the PNG comes back) and
// `svg_size` bytes of the SVG document. A file request's header comes with
// a descriptor of the file's folder (SCM_RIGHTS): the converter writes the
// path's last part relative to it.
// Answer: the header, then `size` bytes: the PNG when it comes back, the
// reason when it failed, nothing when the file is written.
#pragma once

#include <cstdint>

namespace kov::graph::png {

// The converter's file name, beside kov.
inline constexpr char kProgram[] = "kov-png";

inline constexpr std::uint32_t kRequestMark = 0x3147504b;  // "KPG1"
inline constexpr std::uint32_t kAnswerMark = 0x3141504b;   // "KPA1"

enum class Kind : std::uint32_t {
  File = 1,   // write the PNG to the path: whole, through a temporary renamed into place
  Bytes = 2,  // send the PNG back
};

struct Request {
  std::uint32_t mark = kRequestMark;
  Kind kind = Kind::File;
  double scale = 1;  // PNG pixels per SVG unit
  std::uint64_t path_size = 0;
  std::uint64_t svg_size = 0;
};

struct Answer {
  std::uint32_t mark = kAnswerMark;
  std::uint32_t ok = 0;
  std::uint64_t size = 0;
};

// Longest path a request names.
inline constexpr std::uint64_t kMostPathBytes = 1 << 16;

}  // namespace kov::graph::png
