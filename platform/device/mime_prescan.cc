/*
 * Scans raw mail with plain string searches, handing GMime at most a short sample. ReadMime runs
 * CountMultiparts over the whole mail, then gives the result of WithoutFromLine to
 * CountHeaderLines. Only when that count passes the limit may ReadsAsHeaders follow, and it needs
 * the same section, since the offsets in the count point into it.
 */
#include "platform/device/mime_prescan.h"

#include <algorithm>
#include <string>

#include "platform/device/mime_gmime.h"
#include "platform/device/text_encoding.h"

namespace device {
namespace {

// at must not exceed text.size(), or the unsigned subtraction wraps round.
bool StartsWithNoCaseAt(std::string_view text, std::size_t at, std::string_view prefix) {
  return text.size() - at >= prefix.size() && EqualsNoCase(text.substr(at, prefix.size()), prefix);
}

}  // namespace

HeaderLineCount CountHeaderLines(std::string_view section, std::size_t limit) {
  const auto nameChar = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  };
  HeaderLineCount result;
  std::size_t count = 0;
  for (std::size_t at = 0; at < section.size();) {
    const std::size_t lf = section.find('\n', at);
    if (lf == at || (lf == at + 1 && section[at] == '\r')) {
      result.closed = true;
      break;
    }
    result.last = at;
    // Past the limit names are no longer checked, but the walk goes on: closed and last depend on
    // the section's end.
    if (count <= limit) {
      std::size_t name = at;
      const std::size_t end = std::min(lf, section.size());
      while (name < end && nameChar(section[name])) ++name;
      if (name > at && name < end && section[name] == ':') {
        ++count;
      } else if (at == 0) {
        return {};  // GMime reads no headers here
      }
    }
    if (lf == std::string_view::npos) break;
    if (at == 0) result.second = lf + 1;
    at = lf + 1;
  }
  result.more = count > limit;
  return result;
}

bool ReadsAsHeaders(std::string_view section, const HeaderLineCount& count) {
  if (count.closed) return true;
  // With second = 20 and last = 60, the sample is bytes 0 to 19 and everything from 60. A last
  // before second would repeat the first line; ReadMime rules that out for an unclosed section.
  const std::string sample =
      std::string(section.substr(0, count.second)).append(section.substr(count.last));
  GObjectPtr<GMimeStream> stream = StreamOf(sample);
  GObjectPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  return GObjectPtr<GMimeObject>(g_mime_parser_construct_part(parser.get(), StrictOptions())) !=
         nullptr;
}

std::string_view WithoutFromLine(std::string_view raw) {
  if (raw.substr(0, 5) != "From ") return raw;
  // "From :" is a From header.
  const std::size_t colon = raw.find_first_not_of(" \t", 5);
  if (colon != std::string_view::npos && raw[colon] == ':') return raw;
  const std::size_t lf = raw.find('\n');
  // A "From " line without a line feed is the whole mail, so the result is empty.
  return raw.substr(lf == std::string_view::npos ? raw.size() : lf + 1);
}

std::size_t CountMultiparts(std::string_view raw, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < raw.size() && count <= limit;) {
    if ((raw[at] | 0x20) == 'c' && StartsWithNoCaseAt(raw, at, "content-type:")) {
      // Skips the 13 characters of "content-type:"; i may reach raw.size(), where the prefix test
      // simply fails.
      std::size_t i = at + 13;
      while (i < raw.size() &&
             (raw[i] == ' ' || raw[i] == '\t' || raw[i] == '\r' || raw[i] == '\n')) {
        ++i;
      }
      if (StartsWithNoCaseAt(raw, i, "multipart/")) ++count;
    }
    const std::size_t lf = raw.find('\n', at);
    if (lf == std::string_view::npos) break;
    at = lf + 1;
  }
  return count;
}

}  // namespace device
