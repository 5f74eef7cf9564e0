// Archive files of QvFile: header, obfuscation, compression, expansion and header reads.
//
// Layout: kind byte 0x0E; check value (32-bit); the caller's value (32-bit); the stored name; 0x0E;
// 0x10; the coded stream (its 4-byte length first). With a password every byte after the first
// is XORed with a key byte and the low byte of its offset, on the fly as it is written or read,
// so no descrambled copy of an archive ever reaches the disk.
//
// Outputs go to a new file created exclusively beside the final name and take that name only
// when the operation has succeeded; a failed or stopped operation leaves an existing file of
// the name untouched.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>

#include "filetransfer/UnitQvFile.h"
#include "vcl/SysUtils.h"
#include "win/Errors.h"
#include "win/Files.h"

namespace UnitQvFile {

namespace {

using UnitQvCommon::TQvFileStream;

constexpr uint8_t kKindByte = 0x0E;
constexpr uint8_t kNameEnd = 0x0E;
constexpr uint8_t kDataStart = 0x10;
constexpr size_t kMaxNameBytes = 255;      // the name end must lie within 256 bytes of offset 9
constexpr size_t kDataStartSearch = 300;   // bytes examined for the data start
constexpr int64_t kNameOffset = 9;

// Constants of the format (not secrets): the check value and the key derivation's start bytes,
// addend and the bytes that replace a zero key.
constexpr uint32_t kCheckValue = 0x4B565148;
constexpr uint8_t kKeyAStart = 0x5A;
constexpr uint8_t kKeyBStart = 0xC3;
constexpr uint8_t kKeyBAddend = 0x2D;
constexpr uint8_t kKeyAZero = 0x6B;
constexpr uint8_t kKeyBZero = 0x95;

// Inputs are read with others kept from writing (as the plain read mode does) but free to read,
// so that an output name can be checked against the open input.
constexpr uint16_t kInputMode = win::fmOpenRead | win::fmShareDenyWrite;

struct TKeys {
  bool on = false;
  uint8_t a = 0;  // even offsets
  uint8_t b = 0;  // odd offsets
};

TKeys DeriveKeys(const std::string& password) {
  TKeys k;
  if (password.empty()) return k;
  k.on = true;
  uint8_t a = kKeyAStart;
  uint8_t b = kKeyBStart;
  for (size_t i = 0; i < password.size(); i++) {
    auto c = static_cast<uint8_t>(password[i]);
    a = static_cast<uint8_t>(a ^ c ^ static_cast<uint8_t>(i + 1));
    if (a == 0) a = kKeyAZero;
    b = static_cast<uint8_t>(c * c * (b + kKeyBAddend));
    if (b == 0) b = kKeyBZero;
  }
  k.a = a;
  k.b = b;
  return k;
}

// A stream over an archive's bytes that (de)obfuscates them by their offset in the file.
class TObfuscatedStream : public vcl::TStream {
  QV_CLASS(TObfuscatedStream, TStream)
 public:
  TObfuscatedStream(vcl::TStream& inner, TKeys keys) : inner_(inner), keys_(keys), pos_(inner.Position()) {}

  int64_t Read(void* Buffer, int64_t Count) override {
    int64_t got = inner_.Read(Buffer, Count);
    if (got > 0) {
      Apply(static_cast<uint8_t*>(Buffer), got, pos_);
      pos_ += got;
    }
    return got;
  }

  int64_t Write(const void* Buffer, int64_t Count) override {
    if (!keys_.on) {
      int64_t w = inner_.Write(Buffer, Count);
      if (w > 0) pos_ += w;
      return w;
    }
    const auto* in = static_cast<const uint8_t*>(Buffer);
    uint8_t chunk[8192];
    int64_t done = 0;
    while (done < Count) {
      int64_t n = std::min<int64_t>(sizeof chunk, Count - done);
      std::memcpy(chunk, in + done, static_cast<size_t>(n));
      Apply(chunk, n, pos_);
      int64_t w = inner_.Write(chunk, n);
      if (w <= 0) return done > 0 ? done : w;
      pos_ += w;
      done += w;
      if (w < n) break;
    }
    return done;
  }

  int64_t Seek(int64_t Offset, vcl::TSeekOrigin Origin) override {
    int64_t r = inner_.Seek(Offset, Origin);
    if (r >= 0) pos_ = r;
    return r;
  }
  bool SetSize(int64_t NewSize) override {
    bool ok = inner_.SetSize(NewSize);
    pos_ = inner_.Position();
    return ok;
  }
  int64_t Size() override { return inner_.Size(); }

 private:
  void Apply(uint8_t* p, int64_t n, int64_t at) const {
    if (!keys_.on) return;
    for (int64_t i = 0; i < n; i++) {
      int64_t k = at + i;
      if (k == 0) continue;  // the kind byte stays plain
      p[i] ^= static_cast<uint8_t>(((k & 1) ? keys_.b : keys_.a) ^ static_cast<uint8_t>(k));
    }
  }

  vcl::TStream& inner_;
  TKeys keys_;
  int64_t pos_;  // file offset of the next byte
};

int32_t LastErrorCode() {
  auto code = static_cast<int32_t>(win::GetLastError());
  UnitQvCommon::gfWindowsErrorTreat(code);
  return code;
}

// The output file under construction: created exclusively (never through a link) beside its
// final name, put in place by Commit, removed otherwise. A name at the output that is a
// symbolic link is replaced as a name, never followed (the name may come from the archive).
class TPendingOutput {
 public:
  ~TPendingOutput() {
    Close();
    if (!tempName_.empty() && !committed_) win::DeleteFileIfSame(tempName_, identity_);
  }

  int32_t Create(const std::string& folder, const std::string& name) {
    finalName_ = folder + name;
    handle_ = win::FileCreateTemp(finalName_, tempName_, win::fsNoFollow);
    if (handle_ == win::INVALID_HANDLE_VALUE) return LastErrorCode();
    win::FileGetIdentity(handle_, identity_);
    stream_.emplace(handle_);
    return 0;
  }

  vcl::TStream& Stream() { return *stream_; }

  int32_t Commit() {
    Close();
    if (!win::FilePlaceFinished(tempName_, finalName_, win::MOVEFILE_REPLACE_EXISTING, win::fsNoFollow))
      return LastErrorCode();
    committed_ = true;
    return 0;
  }

 private:
  void Close() {
    stream_.reset();
    if (handle_ != win::INVALID_HANDLE_VALUE) win::FileClose(handle_);
    handle_ = win::INVALID_HANDLE_VALUE;
  }

  std::string finalName_;
  std::string tempName_;
  win::HANDLE handle_ = win::INVALID_HANDLE_VALUE;
  win::TFileIdentity identity_;
  std::optional<vcl::THandleStream> stream_;
  bool committed_ = false;
};

// True when Name names the file that Held has open.
bool NamesOpenFile(win::HANDLE held, const std::string& name) {
  win::TFileIdentity a, b;
  if (!win::FileGetIdentity(held, a)) return false;
  win::HANDLE h = win::FileOpen(name, win::fmOpenRead | win::fmShareDenyNone);
  if (h == win::INVALID_HANDLE_VALUE) return false;
  bool same = win::FileGetIdentity(h, b) && a.Device == b.Device && a.Inode == b.Inode;
  win::FileClose(h);
  return same;
}

// One plain file name: not empty, not "." or "..", no folder separator, no control byte.
bool PlainFileName(const std::string& name) {
  if (name.empty() || name.size() > kMaxNameBytes || name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7F || c == '/' || c == '\\';
  });
}

// DestFolder with its delimiter, or FileName's own folder when DestFolder is empty.
std::string OutputFolder(const std::string& destFolder, const std::string& fileName) {
  if (destFolder.empty()) return vcl::ExtractFilePath(fileName);
  if (destFolder.back() == '/') return destFolder;
  return destFolder + "/";
}

void Put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; i++) out.push_back(static_cast<char>(v >> (8 * i)));
}

uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

bool ReadExactly(vcl::TStream& s, uint8_t* to, int64_t count) {
  int64_t got = 0;
  while (got < count) {
    int64_t n = s.Read(to + got, count - got);
    if (n <= 0) return false;
    got += n;
  }
  return true;
}

// Reads the kind byte (plain) and the check value (through In). 0, 650 or 652.
int32_t ReadHead(vcl::TStream& plain, vcl::TStream& in) {
  uint8_t kind;
  if (plain.Read(&kind, 1) != 1 || kind != kKindByte) return 650;
  in.Seek(1, vcl::soFromBeginning);
  uint8_t check[4];
  if (!ReadExactly(in, check, 4)) return 650;
  return Get32(check) == kCheckValue ? 0 : 652;
}

// Appends the stored name's bytes up to the name end. 0 or 650.
int32_t ReadStoredName(vcl::TStream& in, std::string& name) {
  for (size_t i = 0; i <= kMaxNameBytes; i++) {
    uint8_t c;
    if (in.Read(&c, 1) != 1) return 650;
    if (c == kNameEnd) return 0;
    name.push_back(static_cast<char>(c));
  }
  return 650;
}

// Clears the busy flag on every way out of an operation.
class TBusyGuard {
 public:
  explicit TBusyGuard(bool& busy) : busy_(busy) { busy_ = true; }
  ~TBusyGuard() { busy_ = false; }
  TBusyGuard(const TBusyGuard&) = delete;
  TBusyGuard& operator=(const TBusyGuard&) = delete;

 private:
  bool& busy_;
};

}  // namespace

int32_t QvFile::FileCompCompress(const std::string& FileName, int32_t Value, const std::string& DestFolder) {
  if (FileName.empty()) return -10;
  if (comp_.busy) return 653;
  int32_t result;
  {
    TBusyGuard busy(comp_.busy);
    comp_.stopRequested = false;
    // The name is checked before anything is opened or created: it must come back as one file name.
    std::string name = vcl::ExtractFileName(FileName);
    if (!PlainFileName(name)) return -10;
    int32_t err = 0;
    auto source = vcl::MakeOwned<TQvFileStream>(FileName, kInputMode, err);
    if (err) return err;
    int64_t size = source->Size();
    if (size < 0) return -93;
    if (size > std::numeric_limits<int32_t>::max()) return -10;  // the length field is 31 bits
    std::string folder = OutputFolder(DestFolder, FileName);
    std::string outName = vcl::ChangeFileExt(name, compress_->FileExt());
    if (NamesOpenFile(source->Handle(), folder + outName)) return -10;
    TPendingOutput out;
    if ((err = out.Create(folder, outName))) return err;
    TObfuscatedStream dest(out.Stream(), DeriveKeys(compress_->Password()));
    std::string head(1, static_cast<char>(kKindByte));
    Put32(head, kCheckValue);
    Put32(head, static_cast<uint32_t>(Value));
    head += name;
    head.push_back(static_cast<char>(kNameEnd));
    head.push_back(static_cast<char>(kDataStart));
    if (dest.Write(head.data(), static_cast<int64_t>(head.size())) != static_cast<int64_t>(head.size())) return -92;
    ProgressStart(coCompressing, size);
    if ((err = cfCompress(*source, dest))) return err;
    source.reset();
    result = out.Commit();
  }
  if (result == 0) ProgressEnd();
  return result;
}

int32_t QvFile::FileCompExpand(const std::string& FileName, const std::string& DestFolder, const std::string& NewName) {
  if (comp_.busy) return 653;
  int32_t result;
  {
    TBusyGuard busy(comp_.busy);
    comp_.stopRequested = false;
    int32_t err = 0;
    auto archive = vcl::MakeOwned<TQvFileStream>(FileName, kInputMode, err);
    if (err) return err;
    TKeys keys = DeriveKeys(compress_->Password());
    TObfuscatedStream in(*archive, keys);
    if ((err = ReadHead(*archive, in))) return err;
    std::string folder = OutputFolder(DestFolder, FileName);
    std::string outName = NewName;
    if (outName.empty()) {
      in.Seek(kNameOffset, vcl::soFromBeginning);
      if ((err = ReadStoredName(in, outName))) return err;
    }
    // A name from the archive (or the caller) never leads out of the destination folder.
    if (!PlainFileName(outName)) return 650;
    if (NamesOpenFile(archive->Handle(), folder + outName)) return -10;
    TPendingOutput out;
    if ((err = out.Create(folder, outName))) return err;
    ProgressStart(coExpanding, 0);

    uint8_t window[kDataStartSearch];
    in.Seek(kNameOffset, vcl::soFromBeginning);
    int64_t got = 0;
    while (got < static_cast<int64_t>(kDataStartSearch)) {
      int64_t n = in.Read(window + got, static_cast<int64_t>(kDataStartSearch) - got);
      if (n <= 0) break;
      got += n;
    }
    auto* mark = std::find(window, window + got, kDataStart);
    if (mark == window + got) return keys.on ? 650 : 651;
    int64_t dataStart = kNameOffset + (mark - window) + 1;
    uint8_t length[4];
    in.Seek(dataStart, vcl::soFromBeginning);
    if (ReadExactly(in, length, 4)) comp_.whole = static_cast<int32_t>(Get32(length));
    in.Seek(dataStart, vcl::soFromBeginning);
    if ((err = cfExpand(in, out.Stream()))) return err;
    archive.reset();
    result = out.Commit();
  }
  if (result == 0) ProgressEnd();
  return result;
}

int32_t QvFile::FileCompGetInfo(const std::string& FileName, std::string& StoredName, int32_t& Value,
                                int32_t& StoredSize) {
  if (comp_.busy) return 653;
  TBusyGuard busy(comp_.busy);
  int32_t err = 0;
  auto archive = vcl::MakeOwned<TQvFileStream>(FileName, kInputMode, err);
  if (err) return err;
  TObfuscatedStream in(*archive, DeriveKeys(compress_->Password()));
  if ((err = ReadHead(*archive, in))) return err;
  uint8_t four[4];
  if (!ReadExactly(in, four, 4)) return 650;
  Value = static_cast<int32_t>(Get32(four));
  StoredName.clear();
  if ((err = ReadStoredName(in, StoredName))) return err;
  size_t examined = 0;
  for (;;) {
    uint8_t c;
    if (examined++ >= kDataStartSearch || in.Read(&c, 1) != 1) return 650;
    if (c == kDataStart) break;
  }
  if (!ReadExactly(in, four, 4)) return 650;
  auto size = static_cast<int32_t>(Get32(four));
  if (size < 0) return 652;
  StoredSize = size;
  return 0;
}

}  // namespace UnitQvFile
