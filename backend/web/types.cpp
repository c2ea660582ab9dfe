// The type of a file by its name, or by its bytes when the name says none.
#include "web/tree.h"

namespace web {
namespace {

struct typeRow {
  std::string_view ext;
  std::string_view type;
};
// Browsers refuse script modules served under any type but a JavaScript
// one, and style sheets under any type but text/css.
constexpr typeRow Types[] = {
    {".css", "text/css; charset=utf-8"},        {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},       {".html", "text/html; charset=utf-8"},
    {".ico", "image/x-icon"},                   {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},                     {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},              {".map", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"}, {".otf", "font/otf"},
    {".pdf", "application/pdf"},                {".png", "image/png"},
    {".svg", "image/svg+xml"},                  {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},      {".wasm", "application/wasm"},
    {".webp", "image/webp"},                    {".woff", "font/woff"},
    {".woff2", "font/woff2"},                   {".xml", "text/xml; charset=utf-8"},
};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// sniff tells images by their signature and text by its bytes.
std::string sniff(std::string_view data) {
  data = data.substr(0, 512);
  if (data.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (data.starts_with("\xff\xd8\xff")) return "image/jpeg";
  if (data.starts_with("GIF87a") || data.starts_with("GIF89a")) return "image/gif";
  for (unsigned char c : data)
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f') || c == 0x7f) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

}  // namespace

std::string ContentType(std::string_view name, std::string_view data) {
  const auto slash = name.rfind('/');
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string ext(name.substr(dot));
    for (auto& c : ext) c = lower(c);
    for (const auto& t : Types)
      if (t.ext == ext) return std::string(t.type);
  }
  return sniff(data);
}

}  // namespace web
