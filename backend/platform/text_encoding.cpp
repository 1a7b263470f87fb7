/*
 * Converts text between UTF-8 and a named encoding, failing with EncodingError instead of writing
 * a near match, and carries paths to and from UTF-8. encode_strict() and decode_strict() first
 * settle the UTF-8 case themselves and hand other encodings to iconv, or on Windows to the code
 * page functions by way of UTF-16. default_encoding() returns a name in the form these two accept.
 * utf8_decode_replace() is the lenient one: it substitutes bad bytes and goes on. Offsets in error
 * messages count bytes, not characters.
 */
#include "platform/text_encoding.h"

#include <cstdint>
#include <cstdio>

#ifdef _WIN32
#include <windows.h>

#include <climits>
#else
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#endif

#include "common/text.h"

namespace vantrel {
namespace {

// Compares without case, '-' or '_', so "UTF-8", "utf_8" and "Utf8" all match and skip the
// converters.
bool is_utf8(std::string_view encoding) {
  std::string name;
  for (const char c : encoding) {
    if (c == '-' || c == '_') continue;
    name += ascii_lower(c);
  }
  return name == "utf8" || name == "cp65001";  // Windows' number for UTF-8
}

// "U+20AC" for the character that starts at text[at]; text is well-formed UTF-8.
std::string code_point_at(std::string_view text, std::size_t at) {
  // The longest result, "U+10FFFF", takes 9 bytes with its terminator; short values are padded to
  // four digits, as in "U+0041".
  char out[16];
  std::snprintf(out, sizeof out, "U+%04X",
                static_cast<unsigned>(utf8_char_at(text, at).code_point));
  return out;
}

[[noreturn]] void throw_unencodable(std::string_view utf8, std::size_t at,
                                    const std::string& encoding) {
  throw EncodingError("character " + code_point_at(utf8, at) + " at offset " + std::to_string(at) +
                      " cannot be encoded in " + encoding);
}

#ifndef _WIN32

[[noreturn]] void throw_undecodable(std::string_view bytes, std::size_t at,
                                    const std::string& encoding) {
  char text[32];
  std::snprintf(text, sizeof text, "byte 0x%02X at offset %zu",
                static_cast<unsigned>(static_cast<std::uint8_t>(bytes[at])), at);
  throw EncodingError(std::string(text) + " cannot be decoded as " + encoding);
}

// One conversion with iconv, which has no replacement or transliteration
// unless asked for (//TRANSLIT, //IGNORE), so it fails on what it cannot map.
std::string iconv_convert(std::string_view in, const std::string& encoding, bool encode) {
  // A "//" suffix would ask for exactly the substitutions that must not happen.
  if (encoding.find('/') != std::string::npos) {
    throw EncodingError("unsupported encoding: " + encoding);
  }
  const iconv_t cd =
      encode ? iconv_open(encoding.c_str(), "UTF-8") : iconv_open("UTF-8", encoding.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    throw EncodingError("unsupported encoding: " + encoding);
  }
  // Closes the descriptor on each way out, the throws below included.
  struct Closer {
    iconv_t cd;
    ~Closer() { iconv_close(cd); }
  } closer{cd};

  char* in_at = const_cast<char*>(in.data());
  std::size_t in_left = in.size();
  // Generous enough that E2BIG, which loses iconv's count of inexact
  // conversions, practically never happens.
  std::string out(in.size() * 4 + 16, '\0');
  // Kept as an offset, not a pointer, because growing `out` may move its buffer.
  std::size_t written = 0;
  bool flushing = false;  // stateful encodings end with a shift back to the initial state
  // Runs in two phases: first the input is converted, then a call without input flushes any
  // closing shift sequence. Either phase can run out of room and repeat.
  for (;;) {
    char* out_at = out.data() + written;
    std::size_t out_left = out.size() - written;
    errno = 0;
    const std::size_t rc = flushing ? iconv(cd, nullptr, nullptr, &out_at, &out_left)
                                    : iconv(cd, &in_at, &in_left, &out_at, &out_left);
    written = static_cast<std::size_t>(out_at - out.data());
    if (rc == static_cast<std::size_t>(-1)) {
      const int error = errno;
      // iconv stops in front of what it cannot convert, so the bytes used so far give its offset:
      // 4 left of 10 means offset 6.
      const std::size_t at = in.size() - in_left;
      if (error == E2BIG) {
        // iconv has moved in_at and in_left past what it converted, so the next round goes on from
        // there and nothing is converted twice.
        out.resize(out.size() * 2);
        continue;
      }
      if (error == EILSEQ) {
        // encode_strict() has already checked that the text is valid UTF-8, so here the character
        // is one the target encoding lacks.
        if (encode) throw_unencodable(in, at, encoding);
        throw_undecodable(in, at, encoding);
      }
      if (error == EINVAL) {
        throw EncodingError("incomplete character at offset " + std::to_string(at) +
                            " at the end of the data (" + encoding + ")");
      }
      throw EncodingError("cannot convert with " + encoding + ": " + std::strerror(error));
    }
    // A positive count means something was converted to a near match, not exactly.
    if (rc > 0) {
      throw EncodingError(std::string(encode ? "text cannot be encoded exactly in "
                                             : "bytes cannot be decoded exactly as ") +
                          encoding);
    }
    if (flushing) break;
    flushing = true;
  }
  out.resize(written);
  return out;
}
#else
// Takes names such as "cp1252", giving 1252. A name without the prefix and one whose number stoul
// rejects both end in the throw below.
UINT code_page(const std::string& encoding) {
  if (encoding.size() > 2 && encoding.compare(0, 2, "cp") == 0) {
    try {
      return static_cast<UINT>(std::stoul(encoding.substr(2)));
    } catch (const std::exception&) {
    }
  }
  throw EncodingError("unsupported encoding: " + encoding);
}

// The Windows calls take lengths as int, and a larger size would turn into a wrong or negative
// one.
int checked_size(std::size_t size) {
  if (size > static_cast<std::size_t>(INT_MAX)) throw EncodingError("text too long to convert");
  return static_cast<int>(size);
}

// Bytes in code page `cp` as UTF-16; undecodable bytes throw.
std::wstring to_wide(std::string_view bytes, UINT cp, const std::string& encoding) {
  // Must return early: the system call gives 0 for empty input, which would be taken for a failure
  // below.
  if (bytes.empty()) return {};
  const int in = checked_size(bytes.size());
  // The first call only measures and checks; the second fills a buffer of exactly that length.
  const int n = MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, bytes.data(), in, nullptr, 0);
  if (n <= 0) throw EncodingError("bytes cannot be decoded as " + encoding);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, bytes.data(), in, wide.data(), n);
  return wide;
}
#endif

}  // namespace

// Walks the text a character at a time and throws at the first fault; when it returns, the result
// is an unchanged copy of the input.
std::string utf8_decode_strict(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Char s = utf8_char_at(bytes, i);
    if (!s.valid()) {
      char text[128];
      std::snprintf(text, sizeof text, "invalid UTF-8: byte 0x%02X at offset %zu (%s)",
                    static_cast<unsigned>(static_cast<std::uint8_t>(bytes[i])), i,
                    s.fault == Utf8Fault::start_byte          ? "invalid start byte"
                    : s.fault == Utf8Fault::continuation_byte ? "invalid continuation byte"
                                                              : "unexpected end of data");
      throw EncodingError(text);
    }
    i += s.length;
  }
  return std::string(bytes);
}

std::string utf8_decode_replace(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Char s = utf8_char_at(bytes, i);
    if (s.valid()) {
      out.append(bytes.substr(i, s.length));
    } else {
      // U+FFFD, the replacement character, stands in for each faulty sequence. One bad byte can
      // thus grow to three, and the result can outgrow the space reserved.
      out.append("\xEF\xBF\xBD");
    }
    // Both loops over utf8_char_at() need a length above zero for a faulty sequence too, or this
    // one would never end.
    i += s.length;
  }
  return out;
}

#ifndef _WIN32
std::string default_encoding() {
  // The name a program's setlocale(LC_ALL, "") would take for LC_CTYPE.
  const char* name = nullptr;
  // The first variable that is set and not empty wins. With LC_ALL empty, LC_CTYPE unset and LANG
  // "de_DE.ISO-8859-1", the name comes from LANG.
  for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value && *value) {
      name = value;
      break;
    }
  }
  if (!name || std::strcmp(name, "C") == 0 || std::strcmp(name, "POSIX") == 0) return "UTF-8";
  // A separate locale object is asked, so the locale of the process stays as it is.
  const locale_t locale = newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(nullptr));
  if (locale == static_cast<locale_t>(nullptr)) return "UTF-8";
  // Copied into a string before freelocale(), after which the system's text may no longer be
  // valid.
  std::string codeset = nl_langinfo_l(CODESET, locale);
  freelocale(locale);
  return codeset.empty() ? "UTF-8" : codeset;
}

std::string encode_strict(std::string_view utf8, const std::string& encoding) {
  // Called for its throw alone; the copy it returns is dropped. Even a UTF-8 target gets only
  // valid text this way.
  utf8_decode_strict(utf8);
  if (is_utf8(encoding)) return std::string(utf8);
  return iconv_convert(utf8, encoding, true);
}

std::string decode_strict(std::string_view bytes, const std::string& encoding) {
  if (is_utf8(encoding)) return utf8_decode_strict(bytes);
  return iconv_convert(bytes, encoding, false);
}
#else
std::string default_encoding() {
  const UINT acp = GetACP();
  // Code page 1252 becomes "cp1252", the form code_page() reads back.
  return acp == CP_UTF8 ? "UTF-8" : "cp" + std::to_string(acp);
}

std::string encode_strict(std::string_view utf8, const std::string& encoding) {
  utf8_decode_strict(utf8);
  // Empty text leaves here, before the calls that report a length of 0 as failure; its encoding
  // name is then not looked at.
  if (is_utf8(encoding) || utf8.empty()) return std::string(utf8);
  const UINT cp = code_page(encoding);
  const std::wstring wide = to_wide(utf8, CP_UTF8, "UTF-8");
  const int in = checked_size(wide.size());
  // No best-fit mapping: a character without an exact match uses the default
  // character, which is then reported instead of written.
  BOOL used_default = FALSE;
  // Measures the result and, through used_default, finds out whether a character has no exact
  // match, all before anything is written.
  const int n = WideCharToMultiByte(cp, WC_NO_BEST_FIT_CHARS, wide.data(), in, nullptr, 0, nullptr,
                                    &used_default);
  if (n <= 0 || used_default) {
    // Found again a character at a time, to name the first that fails.
    for (std::size_t at = 0; at < utf8.size();) {
      // The text was checked above, so each length spans one whole character and the slices never
      // split one.
      const std::size_t length = utf8_char_at(utf8, at).length;
      const std::wstring one = to_wide(utf8.substr(at, length), CP_UTF8, "UTF-8");
      BOOL fails = FALSE;
      if (WideCharToMultiByte(cp, WC_NO_BEST_FIT_CHARS, one.data(), checked_size(one.size()),
                              nullptr, 0, nullptr, &fails) <= 0 ||
          fails) {
        throw_unencodable(utf8, at, encoding);
      }
      at += length;
    }
    // Reached when each character converts by itself but the whole text did not.
    throw EncodingError("text cannot be encoded in " + encoding);
  }
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(cp, WC_NO_BEST_FIT_CHARS, wide.data(), in, out.data(), n, nullptr,
                      &used_default);
  return out;
}

std::string decode_strict(std::string_view bytes, const std::string& encoding) {
  if (is_utf8(encoding)) return utf8_decode_strict(bytes);
  if (bytes.empty()) return {};
  // An undecodable byte throws in here, so the step to UTF-8 below starts from text that was
  // decoded in full.
  const std::wstring wide = to_wide(bytes, code_page(encoding), encoding);
  const int n = checked_size(wide.size());
  // The last two arguments have to be null for CP_UTF8, which has no default character.
  const int m = WideCharToMultiByte(CP_UTF8, 0, wide.data(), n, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(m), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), n, out.data(), m, nullptr, nullptr);
  return out;
}
#endif

// char8_t tells the path that the bytes are UTF-8. Built from plain char, it would read them in
// the system's narrow encoding, which on Windows is often a different one.
std::filesystem::path path_from_utf8(std::string_view utf8) {
  return std::filesystem::path(
      std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string utf8_of(const std::filesystem::path& path) {
  // u8string() gives UTF-8 on each platform, but as char8_t, so the bytes are copied unchanged
  // into a plain string.
  const std::u8string text = path.u8string();
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

}  // namespace vantrel
