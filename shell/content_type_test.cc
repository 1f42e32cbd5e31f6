#include "content_type.h"

#include <gtest/gtest.h>

#include <string>

namespace qz {
namespace {

TEST(ContentTypeTest, SniffsHtmlByTheSeventeenPatterns) {
  const char* patterns[] = {
      "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
      "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};
  for (std::string pattern : patterns) {
    EXPECT_EQ(SniffContentType(pattern + ">"), "text/html") << pattern;
    EXPECT_EQ(SniffContentType(" \t\r\n\f" + pattern + " x"), "text/html") << pattern;
    std::string lower;
    for (char c : pattern) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(SniffContentType(lower + ">"), "text/html") << lower;
    // The pattern must be followed by a space or ">".
    EXPECT_NE(SniffContentType(pattern + "x>"), "text/html") << pattern;
    EXPECT_NE(SniffContentType(pattern), "text/html") << pattern;
  }
  EXPECT_NE(SniffContentType("\v<html>"), "text/html");  // 0B is not leading white space
  EXPECT_NE(SniffContentType("x<html>"), "text/html");
}

TEST(ContentTypeTest, SniffsWellKnownSignatures) {
  struct Case {
    std::string bytes;
    const char* type;
  } cases[] = {
      {std::string("\x89PNG\r\n\x1A\n....", 12), "image/png"},
      {"GIF89a....", "image/gif"},
      {std::string("\x00\x00\x01\x00\x01\x00", 6), "image/vnd.microsoft.icon"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16), "image/webp"},
      {std::string("\x00\x00\x00\x18"
                   "ftypmp42",
                   12),
       "video/mp4"},
      {"PK\x03\x04rest", "application/zip"},
      {"%PDF-1.7", "application/pdf"},
      {"wOF2....", "font/woff2"},
      {"<?xml version=\"1.0\"?>", "text/xml"},
      {"#!/bin/sh\n", "text/x-shellscript"},
      {"\xEF\xBB\xBF"
       "body{}",
       "text/plain"},
  };
  for (const Case& c : cases) EXPECT_EQ(SniffContentType(c.bytes), c.type) << c.type;
  EXPECT_FALSE(SniffContentType("const x = 1;"));
  EXPECT_FALSE(SniffContentType("WAVE without RIFF"));
  EXPECT_FALSE(SniffContentType(""));
}

TEST(ContentTypeTest, ExtensionTableDecidesWhenSniffingDoesNot) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"main.js", "text/javascript"},
      {"a.mjs", "text/javascript"},
      {"style.css", "text/css"},
      {"a.less", "text/css"},
      {"a.sass", "text/css"},
      {"a.styl", "text/css"},
      {"a.html", "text/html"},
      {"a.svg", "image/svg+xml"},
      {"a.json", "application/json"},
      {"a.jsonld", "application/ld+json"},
      {"a.csv", "text/csv"},
      {"a.txt", "text/plain"},
      {"a.ico", "image/vnd.microsoft.icon"},
      {"a.mp4", "video/mp4"},
      {"a.rtf", "application/rtf"},
      {"a.bin", "application/octet-stream"},
      {"a.JS", "text/html"},
      {"a.png", "text/html"},
      {"js", "text/javascript"},
      {"dir.d/file", "text/html"},
      {"a.tar.css", "text/css"},
  };
  for (const Case& c : cases) EXPECT_EQ(ContentTypeForExtension(c.path), c.type) << c.path;
}

TEST(ContentTypeTest, ChoosesSniffedTypeFirstExceptForSvgAndPlainText) {
  EXPECT_EQ(ChooseContentType("<html>", "page.js"), "text/html");
  EXPECT_EQ(ChooseContentType("<svg><p>x</p></svg>", "logo.svg"), "image/svg+xml");
  EXPECT_EQ(ChooseContentType("<p>not sniffed</p>", "logo.svg"), "image/svg+xml");
  EXPECT_EQ(ChooseContentType("\xEF\xBB\xBF"
                              "a{}",
                              "style.css"),
            "text/css");
  EXPECT_EQ(ChooseContentType("const a = 1;", "main.js"), "text/javascript");
  EXPECT_EQ(ChooseContentType("%PDF-1.4", "file.txt"), "application/pdf");
}

}  // namespace
}  // namespace qz
