// Fuzz target: text read into a string list (a file's lines, comma text, delimited text with
// another delimiter and quote), then the list's own forms read back. The first byte picks the
// delimiter, quote and strictness; the rest is the text. What the list writes it must read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "vcl/StringList.h"
#include "vcl/Streams.h"

namespace {

std::vector<std::string> Items(const vcl::TStringList& list) {
  std::vector<std::string> out;
  for (int32_t i = 0; i < list.Count(); ++i) out.push_back(list[i]);
  return out;
}

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// Lines: the text of a list splits back into the same lines, through a stream too.
void CheckLines(const std::string& text) {
  vcl::TStringList list;
  list.SetText(text);
  vcl::TStringList again;
  again.SetText(list.Text());
  if (Items(again) != Items(list)) Fail("Text does not read back");
  vcl::TMemoryStream stream;
  list.SaveToStream(stream);
  stream.SetPosition(0);
  vcl::TStringList loaded;
  loaded.LoadFromStream(stream);
  if (Items(loaded) != Items(list)) Fail("a saved list does not load back");
  for (int32_t i = 0; i < list.Count(); ++i) {
    list.IndexOfName(list.Names(i));
    list.ValueFromIndex(i);
  }
}

// Delimited text: once read, the list's own delimited form reads back to the same items
// (items past a NUL cannot be written in that form, so lists holding one are left out).
void CheckDelimited(const std::string& text, char delimiter, char quote, bool strict) {
  vcl::TStringList list;
  list.Delimiter = delimiter;
  list.QuoteChar = quote;
  list.StrictDelimiter = strict;
  list.SetDelimitedText(text);
  for (const auto& item : Items(list))
    if (item.find('\0') != std::string::npos) return;
  vcl::TStringList again;
  again.Delimiter = delimiter;
  again.QuoteChar = quote;
  again.StrictDelimiter = strict;
  again.SetDelimitedText(list.DelimitedText());
  if (Items(again) != Items(list)) Fail("DelimitedText does not read back");
}

void CheckSorted(const std::string& text) {
  vcl::TStringList list;
  list.SetCommaText(text);
  list.SetSorted(true);
  for (int32_t i = 0; i < list.Count(); ++i) {
    int32_t at = -1;
    if (!list.Find(list[i], at)) Fail("an item of a sorted list is not found");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // A blank quote character cannot work where blanks also separate items: not among the choices.
  const char delimiters[] = {',', ';', '|', '\t', ' ', 'a', '"', '\''};
  const char quotes[] = {'"', '\'', ',', '|'};
  const char delimiter = delimiters[data[0] & 7];
  const char quote = quotes[(data[0] >> 3) & 3];
  const bool strict = (data[0] >> 5) & 1;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  CheckLines(text);
  CheckDelimited(text, ',', '"', false);
  if (delimiter != quote) CheckDelimited(text, delimiter, quote, strict);
  CheckSorted(text);
  return 0;
}
