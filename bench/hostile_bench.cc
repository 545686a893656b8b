// Every parser of outside input on the worst inputs known for it, beside a benign input of the
// same size: the cost of a byte must not depend much on what the byte is, and doubling the
// input must about double the time. Each parser is measured at 1 MiB and 4 MiB; the figures
// are the worst input's throughput against the benign one's at 4 MiB (at least 1/4, that is
// at most four times the cost per byte) and the worst input's throughput at 4 MiB against
// its own at 1 MiB (at least 1/1.125, a growth of at most 4.5x for four times the bytes).
// The library's decoder is measured on the path it chooses and on the portable path.
#include <benchmark/benchmark.h>

#include <cstring>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "bench/figures.h"
#include "bench/inputs.h"
#include "content/quoted_printable.h"
#include "content/quoted_printable_paths.h"
#include "platform/device/mail_message.h"
#include "platform/device/mime_codecs.h"
#include "platform/device/mime_reader.h"
#include "platform/device/text_encoding.h"

namespace tarnmail::bench {
namespace {

std::string Repeat(std::string_view unit, std::size_t size) {
  std::string out;
  out.reserve(size + unit.size());
  while (out.size() < size) out.append(unit);
  out.resize(size);
  return out;
}

// The pieces one after another (operator+ on temporaries upsets GCC's overlap warning).
std::string Join(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (std::string_view piece : pieces) out.append(piece);
  return out;
}

std::string MailLikeText(std::size_t size) {
  const std::vector<std::uint8_t> qp = MailLikeQuotedPrintable(size);
  return std::string(qp.begin(), qp.end());
}

// A parser run over one input; returns something that depends on the result.
using Parse = std::size_t (*)(std::string& work);

std::size_t LibraryQp(std::string& work) {
  auto* first = reinterpret_cast<BYTE*>(work.data());
  return DecodeQuotedPrintable(first, first + work.size());
}
std::size_t LibraryQpPortable(std::string& work) {
  auto* first = reinterpret_cast<BYTE*>(work.data());
  return qp::DecodePortable(first, first + work.size());
}
std::size_t DeviceQp(std::string& work) {
  return device::QuotedPrintableDecode(work).size();
}
std::size_t DeviceBase64(std::string& work) {
  return device::Base64Decode(work).size();
}
std::size_t HeaderText(std::string& work) {
  return device::DecodeHeaderText(work).size();
}
std::size_t Utf8ToUtf16(std::string& work) {
  return device::Utf8ToUtf16(work).size();
}
std::size_t Utf16ToUtf8(std::string& work) {
  return device::Utf16ToUtf8(
             std::u16string_view(reinterpret_cast<const char16_t*>(work.data()), work.size() / 2))
      .size();
}
std::size_t Charset(std::string& work) {
  return device::DecodeCharset(work, "utf-16").size();
}
std::size_t AddressList(std::string& work) {
  return device::ParseAddressList(work).size();
}
std::size_t Mime(std::string& work) {
  device::MailMessage message;
  std::string error;
  device::ReadMime(work, &message, &error);
  return message.bodies.size() + message.attachments.size() + message.subject.size();
}

std::string Utf16Bytes(std::u16string_view unit, std::size_t size) {
  std::u16string text;
  while (text.size() * 2 < size) text += unit;
  std::string out(reinterpret_cast<const char*>(text.data()), text.size() * 2);
  out.resize(size & ~std::size_t{1});
  return out;
}

// A mail whose body, subject or structure is the input.
std::string MailWithBody(std::string_view headers, std::string_view body) {
  return Join({headers, "\r\n", body});
}

std::string NestedMultiparts(std::size_t size) {
  // Sixteen levels, each part of the next; every level's body is full of lines that look like
  // delimiters of the levels around it.
  std::string inner = Repeat("--b7x\r\n--b3-x\r\n--b15 y\r\n", size);
  for (int level = 15; level >= 0; --level) {
    const std::string b = Join({"b", std::to_string(level)});
    inner = Join({"Content-Type: multipart/mixed; boundary=\"", b, "\"\r\n\r\n--", b, "\r\n", inner,
                  "\r\n--", b, "--\r\n"});
  }
  return Join({"From: a@b\r\n", inner});  // the outermost entity is the mail itself
}

// Multiparts nested as deep as the reader takes them (more declarations are refused unread),
// the rest of the input lines at the innermost level that each level must tell from its own
// delimiter.
std::string DeepNesting(std::size_t size) {
  std::string head = "From: a@b\r\n";
  for (std::size_t level = 0; level < device::MimeReadLimits{}.maxMultiparts; ++level) {
    const std::string b = Join({"b", std::to_string(level)});
    head.append(Join({"Content-Type: multipart/mixed; boundary=", b, "\r\n\r\n--", b, "\r\n"}));
  }
  head.append("\r\n");
  return Join({head, Repeat("--b7x\r\n", size > head.size() ? size - head.size() : 0)});
}

struct Input {
  std::string name;
  bool benign = false;
  std::function<std::string(std::size_t)> make;
};

struct Parser {
  std::string name;
  Parse parse;
  std::vector<Input> inputs;  // the first one is the benign input
};

const std::vector<Parser>& Parsers() {
  static const std::vector<Parser> parsers = {
      {"library_qp",
       LibraryQp,
       {{"mail", true, MailLikeText},
        {"plain", true, [](std::size_t n) { return Repeat("plain text words ", n); }},
        {"equals_equals", false, [](std::size_t n) { return Repeat("==", n); }},
        {"equals_g", false, [](std::size_t n) { return Repeat("=G", n); }},
        {"equals_00", false, [](std::size_t n) { return Repeat("=00", n); }},
        {"equals_0a", false, [](std::size_t n) { return Repeat("=0A", n); }},
        {"equals_3d", false, [](std::size_t n) { return Repeat("=3D", n); }},
        {"equals_hex_equals", false, [](std::size_t n) { return Repeat("=A=", n); }},
        {"soft_breaks", false, [](std::size_t n) { return Repeat("=\r\n=\n", n); }},
        {"mixed_hard", false,
         [](std::size_t n) { return Repeat("==41=G=00=0A=\rA=A\n=\r\r= x=0D=4", n); }},
        // An escape every two bytes that the output must move: short soft breaks, and "=="
        // behind one escape that shrank the text.
        {"equals_lf", false, [](std::size_t n) { return Repeat("=\n", n); }},
        {"shifted_equals", false,
         [](std::size_t n) {
           return Join({"=3D", Repeat("==", n - 3)});
         }}}},
      {"library_qp_portable",
       LibraryQpPortable,
       {{"mail", true, MailLikeText},
        {"plain", true, [](std::size_t n) { return Repeat("plain text words ", n); }},
        {"equals_equals", false, [](std::size_t n) { return Repeat("==", n); }},
        {"equals_g", false, [](std::size_t n) { return Repeat("=G", n); }},
        {"equals_00", false, [](std::size_t n) { return Repeat("=00", n); }},
        {"equals_0a", false, [](std::size_t n) { return Repeat("=0A", n); }},
        {"equals_3d", false, [](std::size_t n) { return Repeat("=3D", n); }},
        {"equals_hex_equals", false, [](std::size_t n) { return Repeat("=A=", n); }},
        {"soft_breaks", false, [](std::size_t n) { return Repeat("=\r\n=\n", n); }},
        {"mixed_hard", false,
         [](std::size_t n) { return Repeat("==41=G=00=0A=\rA=A\n=\r\r= x=0D=4", n); }},
        // An escape every two bytes that the output must move: short soft breaks, and "=="
        // behind one escape that shrank the text.
        {"equals_lf", false, [](std::size_t n) { return Repeat("=\n", n); }},
        {"shifted_equals", false,
         [](std::size_t n) {
           return Join({"=3D", Repeat("==", n - 3)});
         }}}},
      {"device_qp",
       DeviceQp,
       {{"mail", true, MailLikeText},
        {"equals_blanks", false,
         [](std::size_t n) {
           return Join({"=", Repeat(" ", n - 2), "x"});
         }},
        {"blank_runs", false, [](std::size_t n) { return Repeat(" \t = ", n); }},
        {"equals_equals", false, [](std::size_t n) { return Repeat("==", n); }}}},
      {"device_base64",
       DeviceBase64,
       {{"base64", true,
         [](std::size_t n) { return Repeat("VGhlIHF1aWNrIGJyb3duIGZveCBqdW1wcw0K", n); }},
        {"not_alphabet", false, [](std::size_t n) { return Repeat("!*#\r\n", n); }}}},
      {"header_text",
       HeaderText,
       {{"encoded_words", true,
         [](std::size_t n) { return Repeat("=?utf-8?B?w6l0w6kgw6AgUGFyaXM=?= ", n); }},
        {"unclosed_words", false, [](std::size_t n) { return Repeat("=?a?b?c", n); }},
        {"open_marks", false, [](std::size_t n) { return Repeat("=?", n); }},
        {"unknown_encoding", false,
         [](std::size_t n) {
           return Join({Repeat("=?a?x?", n), "?="});
         }},
        {"blanks_between", false,
         [](std::size_t n) {
           return Join({"=?a?q?x?=", Repeat(" ", n - 20), "=?a?q?"});
         }},
        {"q_text_to_end", false,
         [](std::size_t n) {
           return Join({"=?a?q?", Repeat("=?a?q?=4", n)});
         }}}},
      {"utf8_to_utf16",
       Utf8ToUtf16,
       {{"mixed_text", true,
         [](std::size_t n) { return Repeat("caf\xC3\xA9 \xE2\x82\xAC 1 ", n); }},
        {"bad_bytes", false, [](std::size_t n) { return Repeat("\xFF\xC3", n); }},
        {"truncated", false, [](std::size_t n) { return Repeat("\xF0\x9F\x98", n); }}}},
      {"utf16_to_utf8",
       Utf16ToUtf8,
       {{"mixed_text", true, [](std::size_t n) { return Utf16Bytes(u"caf\u00E9 \u20AC 1 ", n); }},
        {"lone_surrogates", false, [](std::size_t n) { return Utf16Bytes(u"\xD800\xDBFF", n); }}}},
      {"charset_utf16",
       Charset,
       {{"mixed_text", true, [](std::size_t n) { return Utf16Bytes(u"caf\u00E9 \u20AC 1 ", n); }},
        {"odd_bytes", false, [](std::size_t n) { return Repeat("\xFE\xFF\x00", n); }}}},
      {"address_list",
       AddressList,
       {{"addresses", true,
         [](std::size_t n) {
           return Repeat("Ann Example <ann@example.org>, bob@example.org, ", n);
         }},
        {"open_angles", false, [](std::size_t n) { return Repeat("<", n); }},
        {"comments", false, [](std::size_t n) { return Repeat("((\\", n); }},
        {"no_commas", false, [](std::size_t n) { return Repeat("a<b>", n); }}}},
      {"read_mime",
       Mime,
       {{"attachment_mail", true,
         [](std::size_t n) {
           return MailWithBody(
               "From: a@b\r\nTo: c@d\r\nSubject: hello\r\nContent-Type: multipart/mixed; "
               "boundary=\"b\"\r\n",
               Join({"--b\r\nContent-Type: text/plain\r\n\r\nSee the file.\r\n--b\r\n"
                     "Content-Type: application/pdf; name=\"a.pdf\"\r\n"
                     "Content-Transfer-Encoding: base64\r\n\r\n",
                     Repeat(
                         "JVBERi0xLjQKJcfsj6IKNSAwIG9iago8PC9MZW5ndGggNiAwIFIvRmlsdGVyIC9GbGF0\r\n",
                         n),
                     "\r\n--b--\r\n"}));
         }},
        {"plain_mail", true,
         [](std::size_t n) {
           return MailWithBody("From: a@b\r\nTo: c@d\r\nSubject: hello\r\n",
                               Repeat("Some plain text of a mail body.\r\n", n));
         }},
        {"folded_subject", false,
         [](std::size_t n) {
           return MailWithBody(Join({"Subject: x\r\n", Repeat(" =?a?b?c\r\n", n), "From: a@b\r\n"}),
                               "");
         }},
        {"nested_multiparts", false, NestedMultiparts},
        {"deep_nesting", false, DeepNesting},
        {"unclosed_subject", false,
         [](std::size_t n) {
           return MailWithBody(Join({"Subject: ", Repeat("=?a?b?c", n), "\r\nFrom: a@b\r\n"}), "");
         }},
        // Header lines: GMime makes an object of each one, so more than the reader takes
        // are refused before it parses them.
        {"header_lines", false,
         [](std::size_t n) { return MailWithBody(Repeat("X-A: a@b\r\n", n), "x"); }},
        {"parameters", false,
         [](std::size_t n) {
           return MailWithBody(Join({"Content-Type: text/plain", Repeat("; a*1*=%4", n), "\r\n"}),
                               "x");
         }}}},
  };
  return parsers;
}

void Run(benchmark::State& state, Parse parse, const std::function<std::string(std::size_t)>& make,
         std::size_t size) {
  const std::string input = make(size);
  std::string work = input;
  for (auto _ : state) {
    state.PauseTiming();
    std::memcpy(work.data(), input.data(), input.size());
    state.ResumeTiming();
    benchmark::DoNotOptimize(parse(work));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

std::string BenchName(const Parser& p, const Input& in, std::size_t mib) {
  return "hostile/" + p.name + "/" + in.name + "/" + std::to_string(mib) + "MiB";
}

bool RegisterAll() {
  for (const Parser& p : Parsers()) {
    const Input& benign = p.inputs.front();
    for (const Input& in : p.inputs) {
      for (std::size_t mib : {1, 4}) {
        benchmark::RegisterBenchmark(BenchName(p, in, mib).c_str(), Run, p.parse, in.make,
                                     mib * kMiB)
            ->UseRealTime()
            ->MinTime(0.05);
      }
      if (in.benign) continue;
      RegisterFigure({p.name + " " + in.name + " per byte vs " + benign.name + ", 4 MiB",
                      BenchName(p, in, 4), "bytes_per_second", "GB/s", kToGBps,
                      p.name + " on " + benign.name, BenchName(p, benign, 4), Limit::kRatioAtLeast,
                      0.25});
      RegisterFigure({p.name + " " + in.name + " 4 MiB vs 1 MiB", BenchName(p, in, 4),
                      "bytes_per_second", "GB/s", kToGBps, "the same input at 1 MiB",
                      BenchName(p, in, 1), Limit::kRatioAtLeast, 1 / 1.125});
    }
  }
  return true;
}

// A mail as real clients send it: an encoded-word subject, text and HTML alternatives in
// quoted-printable, and a small base64 attachment; read whole, as the device reads each one.
std::string TypicalMail() {
  std::string text;
  for (int i = 0; i < 40; ++i)
    text += "Caf=C3=A9 au lait, line " + std::to_string(i) + " of the text =\r\npart.\r\n";
  std::string attachment;
  for (int i = 0; i < 40; ++i)
    attachment += "JVBERi0xLjQKJcfsj6IKNSAwIG9iago8PC9MZW5ndGggNiAwIFIvRmlsdGVyIC9GbGF0\r\n";
  return Join(
      {"Received: from mail.example.org by mx.example.net; Tue, 22 Dec 2026 14:36:42 +0000\r\n"
       "From: =?UTF-8?Q?Ren=C3=A9e_Example?= <renee@example.org>\r\n"
       "To: Device <device@localhost>, other@example.net\r\n"
       "Subject: =?UTF-8?B?U006Y2Fmw6kgYXUgbGFpdDtDTj1zaW07?=\r\n"
       "Date: Tue, 22 Dec 2026 14:36:42 +0000\r\n"
       "Message-ID: <20261222143642.1@example.org>\r\n"
       "MIME-Version: 1.0\r\n"
       "Content-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n"
       "--outer\r\nContent-Type: multipart/alternative; boundary=\"inner\"\r\n\r\n"
       "--inner\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Content-Transfer-Encoding: quoted-printable\r\n\r\n",
       text,
       "\r\n--inner\r\nContent-Type: text/html; charset=utf-8\r\n"
       "Content-Transfer-Encoding: quoted-printable\r\n\r\n<p>",
       text,
       "</p>\r\n--inner--\r\n--outer\r\n"
       "Content-Type: application/pdf; name=\"=?UTF-8?Q?r=C3=A9sum=C3=A9.pdf?=\"\r\n"
       "Content-Disposition: attachment; filename*=UTF-8''r%C3%A9sum%C3%A9.pdf\r\n"
       "Content-Transfer-Encoding: base64\r\n\r\n",
       attachment, "--outer--\r\n"});
}

void ReadTypicalMail(benchmark::State& state) {
  const std::string input = TypicalMail();
  std::string work = input;
  for (auto _ : state) benchmark::DoNotOptimize(Mime(work));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK(ReadTypicalMail)->Name("read_mime/typical_mail")->UseRealTime();
FigureRegistration typicalMail({"read_mime typical mail (about 7 KB), mails per second",
                                "read_mime/typical_mail", "items_per_second", "mails/s", 1, "", "",
                                Limit::kReport, 0});

[[maybe_unused]] const bool kRegistered = RegisterAll();

}  // namespace
}  // namespace tarnmail::bench
