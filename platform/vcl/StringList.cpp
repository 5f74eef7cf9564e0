// The string list.
#include "vcl/StringList.h"

#include <algorithm>

#include "vcl/Streams.h"
#include "vcl/SysUtils.h"
#include "win/Files.h"

namespace vcl {

namespace {

// Orders by lower-cased copies, so strings that differ only in case come out equal (0).
int CompareText(const std::string& a, const std::string& b) {
  std::string la = LowerCase(a), lb = LowerCase(b);
  return la < lb ? -1 : la > lb ? 1 : 0;
}

// Control characters and NUL count as blanks too. The cast matters where char is signed: bytes
// from 0x80 up would be negative and pass as blanks.
bool IsBlank(char c) { return static_cast<unsigned char>(c) <= ' '; }

}  // namespace

// The one ordering used by sorting, searching and name lookup. They must agree, because Find's
// binary search only works on items sorted by this same comparison.
int TStringList::Compare(const std::string& a, const std::string& b) const {
  if (caseSensitive_) return a < b ? -1 : a > b ? 1 : 0;
  return CompareText(a, b);
}

// Limit is itself allowed: callers pass Count() - 1 to reach an existing item and Count() to
// insert at the end. On an empty list the former is -1, so every index fails.
void TStringList::CheckIndex(int32_t Index, int32_t Limit) const {
  if (Index < 0 || Index > Limit) throw EListError("List index out of bounds (" + IntToStr(Index) + ")");
}

// Guards the calls that put a string at a place the caller chooses, which could break the order
// Find relies on.
void TStringList::CheckUnsorted() const {
  if (sorted_) throw EListError("Operation not allowed on sorted list");
}

const std::string& TStringList::Strings(int32_t Index) const {
  CheckIndex(Index, Count() - 1);
  return items_[static_cast<size_t>(Index)];
}

void TStringList::SetStrings(int32_t Index, const std::string& S) {
  CheckUnsorted();
  CheckIndex(Index, Count() - 1);
  items_[static_cast<size_t>(Index)] = S;
}

int32_t TStringList::Add(const std::string& S) {
  if (!sorted_) {
    items_.push_back(S);
    return Count() - 1;
  }
  int32_t index = 0;
  // Find sets index even when S is absent, and that is the insertion point. With dupAccept an
  // equal string goes in before those already there.
  if (Find(S, index)) {
    if (Duplicates == TDuplicates::dupIgnore) return index;
    if (Duplicates == TDuplicates::dupError) throw EListError("String list does not allow duplicates");
  }
  items_.insert(items_.begin() + index, S);
  return index;
}

void TStringList::Insert(int32_t Index, const std::string& S) {
  CheckUnsorted();
  CheckIndex(Index, Count());
  items_.insert(items_.begin() + Index, S);
}

void TStringList::Delete(int32_t Index) {
  CheckIndex(Index, Count() - 1);
  items_.erase(items_.begin() + Index);
}

void TStringList::Exchange(int32_t Index1, int32_t Index2) {
  CheckIndex(Index1, Count() - 1);
  CheckIndex(Index2, Count() - 1);
  std::swap(items_[static_cast<size_t>(Index1)], items_[static_cast<size_t>(Index2)]);
}

void TStringList::AddStrings(const TStringList& Strings) {
  std::vector<std::string> copy = Strings.items_;  // Strings may be this list
  for (const auto& s : copy) Add(s);
}

// Takes only the strings; sorting, case and delimiter settings stay this list's own. A Source that
// is null or no string list goes to the base class.
void TStringList::Assign(const TPersistent* Source) {
  if (const auto* other = dynamic_cast<const TStringList*>(Source)) {
    if (other == this) return;
    items_ = other->items_;
    // The source may be unsorted or ordered with the other case rule.
    if (sorted_) Sort();
    return;
  }
  TPersistent::Assign(Source);
}

int32_t TStringList::IndexOf(const std::string& S) const {
  // Binary search when sorted, otherwise a scan from the front; both give the first match.
  if (sorted_) {
    int32_t index = 0;
    return Find(S, index) ? index : -1;
  }
  for (int32_t i = 0; i < Count(); ++i)
    if (Compare(items_[static_cast<size_t>(i)], S) == 0) return i;
  return -1;
}

bool TStringList::Find(const std::string& S, int32_t& Index) const {
  // The first position whose string is not less than S.
  auto it = std::lower_bound(items_.begin(), items_.end(), S,
                             [this](const std::string& a, const std::string& b) { return Compare(a, b) < 0; });
  // For "a", "c" and S "b" this is 1 with a false result; for S "d" it is 2, which equals Count(),
  // so check the result before using Index to read an item.
  Index = static_cast<int32_t>(it - items_.begin());
  return it != items_.end() && Compare(*it, S) == 0;
}

// Stable, so strings equal but for case keep their relative order. It does not turn sorted_ on:
// later Adds still append to an unsorted list.
void TStringList::Sort() {
  std::stable_sort(items_.begin(), items_.end(),
                   [this](const std::string& a, const std::string& b) { return Compare(a, b) < 0; });
}

void TStringList::CustomSort(const std::function<int(const TStringList&, int32_t, int32_t)>& CompareItems) {
  // Sort an index permutation with the caller's comparison over the current contents.
  std::vector<int32_t> order(items_.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int32_t>(i);
  // The callback looks strings up by index in this list, so items_ must not change until the sort
  // is done. For "c", "a", "b" in alphabetical order, order becomes 1, 2, 0.
  std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) { return CompareItems(*this, a, b) < 0; });
  std::vector<std::string> sorted;
  sorted.reserve(items_.size());
  for (int32_t i : order) sorted.push_back(items_[static_cast<size_t>(i)]);
  items_ = std::move(sorted);
}

void TStringList::SetSorted(bool Value) {
  // Sorts before the flag goes on, since Add and IndexOf trust the order from then on. Switching
  // off leaves the items as they lie.
  if (Value && !sorted_) Sort();
  sorted_ = Value;
}

void TStringList::SetCaseSensitive(bool Value) {
  caseSensitive_ = Value;
  // The two case rules order differently: "B" comes before "a" when case counts and after it when
  // not. Find would miss items without this new sort.
  if (sorted_) Sort();
}

std::string TStringList::Text() const {
  std::string out;
  // The last string gets a LineBreak too, so "a", "b" gives "a\nb\n", and SetText reads that back
  // as two items.
  for (const auto& s : items_) out += s + LineBreak;
  return out;
}

// Splits into separate copies before clearing, so Value may be a string of this very list. Lines
// enter through Add, so a sorted list orders them and applies Duplicates.
void TStringList::SetText(const std::string& Value) {
  std::vector<std::string> lines;
  size_t start = 0, i = 0;
  while (i < Value.size()) {
    char c = Value[i];
    if (c == '\r' || c == '\n') {
      lines.push_back(Value.substr(start, i - start));
      // CR LF is one break; taken singly it would add an empty line between. "a\r\n\nb" gives "a",
      // "", "b".
      i += (c == '\r' && i + 1 < Value.size() && Value[i + 1] == '\n') ? 2 : 1;
      start = i;
    } else {
      ++i;
    }
  }
  // Only text after the last break makes a further line, so a final break adds no empty item.
  if (start < Value.size()) lines.push_back(Value.substr(start));
  items_.clear();
  for (const auto& line : lines) Add(line);
}

std::string TStringList::DelimitedText() const {
  // A single empty item is written as two quotes to tell it from an empty list, whose text is
  // empty.
  if (Count() == 1 && items_[0].empty()) return std::string(2, QuoteChar);
  std::string out;
  for (size_t i = 0; i < items_.size(); ++i) {
    const std::string& s = items_[i];
    bool quote = std::any_of(s.begin(), s.end(), [&](char c) {
      return c == QuoteChar || c == Delimiter || (c != '\0' && IsBlank(c));
    });
    if (i > 0) out += Delimiter;
    if (!quote) {
      out += s;
      continue;
    }
    out += QuoteChar;
    for (char c : s) {
      if (c == QuoteChar) out += QuoteChar;  // a quote inside is doubled
      out += c;
    }
    out += QuoteChar;
  }
  return out;
}

void TStringList::SetDelimitedText(const std::string& Value) {
  items_.clear();
  // The text ends at a NUL, as the class library's does: past it nothing is an item.
  size_t p = 0, n = std::min(Value.size(), Value.find('\0'));
  // The delimiter is tested first because it may itself be a blank, such as a tab, and must not be
  // skipped. With StrictDelimiter this does nothing and blanks belong to the items.
  auto skipBlanks = [&] {
    while (p < n && Value[p] != Delimiter && IsBlank(Value[p]) && !StrictDelimiter) ++p;
  };
  auto separates = [&](char c) { return c == Delimiter || (!StrictDelimiter && IsBlank(c)); };
  skipBlanks();
  while (p < n) {
    std::string item;
    if (Value[p] == QuoteChar) {
      ++p;
      // Inside quotes, delimiters and blanks are plain text and a doubled quote stands for one:
      // "x""y" between quotes reads as x"y. A missing closing quote lets the item run to the end
      // of the text.
      while (p < n) {
        if (Value[p] == QuoteChar) {
          if (p + 1 < n && Value[p + 1] == QuoteChar) {
            item += QuoteChar;
            p += 2;
            continue;
          }
          ++p;
          break;
        }
        item += Value[p++];
      }
    } else {
      size_t begin = p;
      while (p < n && !separates(Value[p])) ++p;
      item = Value.substr(begin, p - begin);
    }
    Add(item);
    skipBlanks();
    // The delimiter is optional here: when blanks separate, "a b" and "a , b" both give two items.
    // In "a,,b" the next round starts on the second comma and adds an empty item.
    if (p < n && Value[p] == Delimiter) {
      ++p;
      if (p == n) Add("");  // a trailing delimiter ends with an empty item
      skipBlanks();
    }
  }
}

std::string TStringList::CommaText() const {
  // A fresh list has the default comma and double quote, so the result does not depend on this
  // list's Delimiter or QuoteChar.
  TStringList copy;
  copy.items_ = items_;
  return copy.DelimitedText();
}

void TStringList::SetCommaText(const std::string& Value) {
  // Parsed with the default delimiters in a plain list, then passed through Add so this list's own
  // sorting and Duplicates apply.
  TStringList parsed;
  parsed.SetDelimitedText(Value);
  items_.clear();
  for (const auto& s : parsed.items_) Add(s);
}

std::string TStringList::Names(int32_t Index) const {
  const std::string& s = Strings(Index);
  // The first separator splits the entry: "a=b=c" has the name "a" and the value "b=c".
  size_t sep = s.find(NameValueSeparator);
  return sep == std::string::npos ? "" : s.substr(0, sep);
}

std::string TStringList::ValueFromIndex(int32_t Index) const {
  const std::string& s = Strings(Index);
  size_t sep = s.find(NameValueSeparator);
  return sep == std::string::npos ? "" : s.substr(sep + 1);
}

// Scans even a sorted list, as Find compares whole entries and not names. An entry without a
// separator never matches; case counts only when CaseSensitive is set.
int32_t TStringList::IndexOfName(const std::string& Name) const {
  for (int32_t i = 0; i < Count(); ++i) {
    const std::string& s = items_[static_cast<size_t>(i)];
    size_t sep = s.find(NameValueSeparator);
    if (sep != std::string::npos && Compare(s.substr(0, sep), Name) == 0) return i;
  }
  return -1;
}

std::string TStringList::Values(const std::string& Name) const {
  int32_t i = IndexOfName(Name);
  return i < 0 ? "" : ValueFromIndex(i);
}

void TStringList::SetValues(const std::string& Name, const std::string& Value) {
  int32_t i = IndexOfName(Name);
  if (Value.empty()) {
    if (i >= 0) Delete(i);
    return;
  }
  std::string entry = Name + NameValueSeparator + Value;
  if (i < 0) {
    Add(entry);
  } else if (sorted_) {
    // A changed value can change the entry's place in the order, so it is taken out and added
    // again rather than overwritten.
    Delete(i);
    Add(entry);
  } else {
    items_[static_cast<size_t>(i)] = entry;
  }
}

void TStringList::LoadFromFile(const std::string& FileName) {
  TFileStream stream(FileName, win::fmOpenRead | win::fmShareDenyWrite);
  LoadFromStream(stream);
}

void TStringList::SaveToFile(const std::string& FileName) const {
  TFileStream stream(FileName, win::fmCreate);
  SaveToStream(stream);
}

// Reads from the stream's current position to its end, without rewinding. The list is replaced
// only after the last read, so a read error leaves it as it was.
void TStringList::LoadFromStream(TStream& Stream) {
  std::string text;
  char buffer[64 * 1024];
  for (;;) {
    int64_t n = Stream.Read(buffer, sizeof buffer);
    if (n < 0) throw EReadError("Stream read error");
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  SetText(text);
}

void TStringList::SaveToStream(TStream& Stream) const {
  std::string text = Text();
  Stream.WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
}

}  // namespace vcl
