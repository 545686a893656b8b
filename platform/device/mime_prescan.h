// What the MIME reader looks at in the mail as it came, before GMime parses it: mail that would
// cost GMime far more than its size is refused (or read as text) on a cheap pass over its lines.
#pragma once

#include <cstddef>
#include <string_view>

namespace device {

// The lines of a header section that surely start a header ("Name:" with a name of letters,
// digits, '-' and '_'), counted up to one more than limit in one pass to the empty line that
// ends the section. GMime counts each of them as a header and passes over the lines that are
// none.
struct HeaderLineCount {
  bool more = false;       // more than limit
  bool closed = false;     // an empty line ends the section
  std::size_t second = 0;  // where the second line starts
  std::size_t last = 0;    // where the last line starts, when no empty line ends the section
};

HeaderLineCount CountHeaderLines(std::string_view section, std::size_t limit);

// Whether GMime reads the section as headers, though no empty line ends it: that depends on
// how its last line ends the input, so GMime is asked about its first and last lines alone.
bool ReadsAsHeaders(std::string_view section, const HeaderLineCount& count);

// The mail without a first line that starts "From " (as mail from an mbox file does): the
// message parser passes over it, the part parser would not read the mail at all.
std::string_view WithoutFromLine(std::string_view raw);

// The lines that begin "Content-Type:" and name a multipart type (folded or not), counted up
// to one more than limit, in one pass.
std::size_t CountMultiparts(std::string_view raw, std::size_t limit);

}  // namespace device
