// The class library's string list: an ordered list of strings with optional sorting, text and
// delimited-text forms, name=value pairs, and file and stream I/O.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vcl/Classes.h"

namespace vcl {

class TStream;

enum class TDuplicates : uint8_t { dupIgnore, dupAccept, dupError };

class TStringList : public TPersistent {
  QV_CLASS(TStringList, TPersistent)
 public:
  TStringList() = default;

  int32_t Count() const { return static_cast<int32_t>(items_.size()); }
  // EListError "List index out of bounds (N)" outside 0..Count-1.
  const std::string& Strings(int32_t Index) const;
  const std::string& operator[](int32_t Index) const { return Strings(Index); }
  void SetStrings(int32_t Index, const std::string& S);  // not on a sorted list

  // The new string's index. A sorted list inserts in order and applies Duplicates.
  int32_t Add(const std::string& S);
  void Insert(int32_t Index, const std::string& S);  // not on a sorted list
  void Delete(int32_t Index);
  void Clear() { items_.clear(); }
  void Exchange(int32_t Index1, int32_t Index2);
  void AddStrings(const TStringList& Strings);
  void Assign(const TPersistent* Source) override;

  // First index of S (case-insensitive unless CaseSensitive), or -1.
  int32_t IndexOf(const std::string& S) const;
  // On a sorted list: true and the index when S is there, else false and where it would go.
  bool Find(const std::string& S, int32_t& Index) const;

  void Sort();
  void CustomSort(const std::function<int(const TStringList&, int32_t, int32_t)>& Compare);
  bool Sorted() const { return sorted_; }
  void SetSorted(bool Value);
  TDuplicates Duplicates = TDuplicates::dupIgnore;
  bool CaseSensitive() const { return caseSensitive_; }
  void SetCaseSensitive(bool Value);

  // Every string followed by LineBreak; setting splits at CR, LF or CR LF.
  std::string Text() const;
  void SetText(const std::string& Value);
  std::string LineBreak = "\n";

  // Items joined by Delimiter, quoted with QuoteChar where they hold a delimiter, a quote or a
  // blank. Without StrictDelimiter blanks also separate items when reading.
  std::string DelimitedText() const;
  void SetDelimitedText(const std::string& Value);
  char Delimiter = ',';
  char QuoteChar = '"';
  bool StrictDelimiter = false;
  std::string CommaText() const;
  void SetCommaText(const std::string& Value);

  // name=value entries.
  char NameValueSeparator = '=';
  std::string Names(int32_t Index) const;            // "" for an entry without a separator
  std::string ValueFromIndex(int32_t Index) const;
  int32_t IndexOfName(const std::string& Name) const;
  std::string Values(const std::string& Name) const;  // "" when missing
  // Replaces or adds the entry; an empty Value removes it.
  void SetValues(const std::string& Name, const std::string& Value);

  // The file's whole text (EFOpenError / EFCreateError when it cannot be had).
  void LoadFromFile(const std::string& FileName);
  void SaveToFile(const std::string& FileName) const;
  void LoadFromStream(TStream& Stream);
  void SaveToStream(TStream& Stream) const;

 private:
  int Compare(const std::string& a, const std::string& b) const;
  void CheckIndex(int32_t Index, int32_t Limit) const;
  void CheckUnsorted() const;

  std::vector<std::string> items_;
  bool sorted_ = false;
  bool caseSensitive_ = false;
};

}  // namespace vcl
