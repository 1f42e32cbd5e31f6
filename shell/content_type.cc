#include "content_type.h"

#include <array>

namespace qz {

namespace {

char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool StartsWithIgnoringCase(std::string_view text, std::string_view pattern) {
  if (text.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (AsciiUpper(text[i]) != pattern[i]) return false;
  }
  return true;
}

bool LooksLikeHtml(std::string_view bytes) {
  static constexpr std::array<std::string_view, 17> kPatterns = {
      "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
      "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};
  std::size_t start = bytes.find_first_not_of(std::string_view("\x09\x0A\x0C\x0D\x20", 5));
  if (start == std::string_view::npos) return false;
  std::string_view text = bytes.substr(start);
  for (std::string_view pattern : kPatterns) {
    if (!StartsWithIgnoringCase(text, pattern) || text.size() <= pattern.size()) continue;
    char next = text[pattern.size()];
    if (next == ' ' || next == '>') return true;
  }
  return false;
}

// A file signature: these bytes at this offset name the type.
struct Signature {
  std::size_t offset;
  std::string_view magic;
  std::string_view type;
};

constexpr std::string_view operator""_b(const char* text, std::size_t size) { return {text, size}; }

constexpr std::array kSignatures = {
    // Byte-order marks: text of unknown kind, left to the extension table.
    Signature{0, "\xFE\xFF"_b, "text/plain"},
    Signature{0, "\xFF\xFE"_b, "text/plain"},
    Signature{0, "\xEF\xBB\xBF"_b, "text/plain"},
    // Images.
    Signature{0, "\x89PNG\r\n\x1A\n"_b, "image/png"},
    Signature{0, "GIF87a"_b, "image/gif"},
    Signature{0, "GIF89a"_b, "image/gif"},
    Signature{0, "\xFF\xD8\xFF"_b, "image/jpeg"},
    Signature{0, "BM"_b, "image/bmp"},
    Signature{0, "\x00\x00\x01\x00"_b, "image/vnd.microsoft.icon"},
    Signature{0, "\x00\x00\x02\x00"_b, "image/vnd.microsoft.icon"},
    Signature{8, "WEBPVP"_b, "image/webp"},
    // Audio and video.
    Signature{0, "ID3"_b, "audio/mpeg"},
    Signature{0, "OggS\x00"_b, "application/ogg"},
    Signature{0, "MThd\x00\x00\x00\x06"_b, "audio/midi"},
    Signature{8, "WAVE"_b, "audio/wav"},
    Signature{8, "AVI "_b, "video/avi"},
    Signature{4, "ftyp"_b, "video/mp4"},
    Signature{0, "\x1A\x45\xDF\xA3"_b, "video/webm"},
    // Archives.
    Signature{0, "PK\x03\x04"_b, "application/zip"},
    Signature{0, "\x1F\x8B\x08"_b, "application/gzip"},
    Signature{0, "Rar!\x1A\x07"_b, "application/vnd.rar"},
    Signature{0, "7z\xBC\xAF\x27\x1C"_b, "application/x-7z-compressed"},
    Signature{0, "%PDF-"_b, "application/pdf"},
    Signature{0, "%!PS-Adobe-"_b, "application/postscript"},
    // Fonts.
    Signature{0, "wOFF"_b, "font/woff"},
    Signature{0, "wOF2"_b, "font/woff2"},
    Signature{0, "OTTO"_b, "font/otf"},
    Signature{0, "\x00\x01\x00\x00"_b, "font/ttf"},
    // Office documents (the compound file container).
    Signature{0, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"_b, "application/msword"},
    Signature{0, "{\\rtf"_b, "application/rtf"},
    // XML and shell scripts.
    Signature{0, "<?xml"_b, "text/xml"},
    Signature{0, "#!/"_b, "text/x-shellscript"},
};

}  // namespace

std::optional<std::string_view> SniffContentType(std::string_view bytes) {
  if (LooksLikeHtml(bytes)) return "text/html";
  for (const Signature& signature : kSignatures) {
    if (bytes.size() >= signature.offset + signature.magic.size() &&
        bytes.substr(signature.offset, signature.magic.size()) == signature.magic) {
      // RIFF containers carry their kind at offset 8.
      if (signature.offset == 8 && bytes.substr(0, 4) != "RIFF") continue;
      return signature.type;
    }
  }
  return std::nullopt;
}

std::string_view ContentTypeForExtension(std::string_view request_path) {
  std::size_t dot = request_path.rfind('.');
  std::string_view extension = dot == std::string_view::npos ? request_path : request_path.substr(dot + 1);
  struct Entry {
    std::string_view extension;
    std::string_view type;
  };
  static constexpr std::array<Entry, 16> kTable = {{
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"less", "text/css"},
      {"sass", "text/css"},
      {"styl", "text/css"},
      {"html", "text/html"},
      {"svg", "image/svg+xml"},
      {"json", "application/json"},
      {"jsonld", "application/ld+json"},
      {"csv", "text/csv"},
      {"txt", "text/plain"},
      {"ico", "image/vnd.microsoft.icon"},
      {"mp4", "video/mp4"},
      {"rtf", "application/rtf"},
      {"bin", "application/octet-stream"},
  }};
  for (const Entry& entry : kTable) {
    if (entry.extension == extension) return entry.type;
  }
  return "text/html";
}

std::string_view ChooseContentType(std::string_view bytes, std::string_view request_path) {
  if (!request_path.ends_with(".svg")) {
    if (auto sniffed = SniffContentType(bytes); sniffed && *sniffed != "text/plain") return *sniffed;
  }
  return ContentTypeForExtension(request_path);
}

}  // namespace qz
