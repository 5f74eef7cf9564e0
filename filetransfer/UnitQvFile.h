// File component: compresses a file into an archive file and expands it again, with an optional
// password that obfuscates the archive; ZMODEM file transfer over a linked serial port joins it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "frame/UnitQvCommon.h"
#include "vcl/Classes.h"
#include "vcl/Streams.h"
#include "win/Types.h"

namespace UnitQvFile {

struct TLzhProgress;

enum class TFileCompOperation : uint8_t { coCompressing, coExpanding };
using enum TFileCompOperation;

using TFileCompProgressEvent =
    std::function<void(vcl::TObject* Sender, TFileCompOperation FileCompOperation, uint32_t Percent)>;

// Compression settings owned by a QvFile.
//
// The password does not encrypt. It obfuscates the archive with two key bytes derived from it,
// and anyone holding an archive can recover those bytes without the password. It keeps casual
// readers out and nothing more. The password is never written to a form file (a value read from
// one is still taken), and its memory is wiped when it is replaced and when the object is freed.
class TFileComp : public vcl::TPersistent {
  QV_CLASS(TFileComp, TPersistent)
 public:
  TFileComp() = default;
  ~TFileComp() override;
  TFileComp(const TFileComp&) = delete;
  TFileComp& operator=(const TFileComp&) = delete;

  // Archive extension with its dot, in the case it was given; default ".BKP".
  const std::string& FileExt() const { return fileExt_; }
  // Takes "bak" as ".bak"; after the dot 1 to 3 of A-Z a-z 0-9 !#$%&()*+-<=>@[]^_|~. Any other
  // value shows "Invalid file extension name." and keeps the old one; the current value changes
  // nothing.
  void cfSetExtension(const std::string& Value);

  // Empty: no obfuscation. Its characters are used as bytes.
  const std::string& Password() const { return password_; }
  void SetPassword(const std::string& Value);

  // Copies another TFileComp's extension and password.
  void Assign(const vcl::TPersistent* Source) override;

  static const vcl::TPropList& PublishedProperties();
  const vcl::TPropList& Properties() const override { return PublishedProperties(); }

 private:
  std::string fileExt_ = ".BKP";
  std::string password_;
};

class QvFile : public UnitQvCommon::TComponentVCL {
  QV_CLASS(QvFile, TComponentVCL)
 public:
  explicit QvFile(vcl::TComponent* AOwner);
  // Stops a running compression or expansion, then frees the settings. No event fires.
  ~QvFile() override;

  // ---- published
  // The compression settings; assigning copies the given settings into the owned object.
  TFileComp* Compress() const { return compress_; }
  void SetCompress(TFileComp* Value) { compress_->Assign(Value); }
  // (The transfer settings object Transfer and the transfer events belong here too.)

  // Percent 0 when an operation has created its output, on the way as it changes (below 100),
  // and 100 once it has succeeded with every file closed.
  TFileCompProgressEvent OnFileCompProgress;

  // ---- archive files
  // Writes the archive of FileName into DestFolder (empty: FileName's own folder) as the name
  // part of FileName with its extension replaced by Compress->FileExt(). Value is stored as it is.
  // Returns 0; -10 for an empty name, a name part that is empty, holds control bytes or is longer
  // than 255 bytes, a source of 2 GiB or more, or an output that is the source itself; 653 while
  // an operation of this component runs; 654 when stopped; -92/-93 on write/read failures; or the
  // file stream's open code. The output appears only on success; an existing file of that name
  // is replaced then and stays untouched otherwise.
  int32_t FileCompCompress(const std::string& FileName, int32_t Value, const std::string& DestFolder);
  // Restores the file held in archive FileName into DestFolder (empty: the archive's folder), as
  // NewName or, when that is empty, as the stored name. Either must be one plain file name (no
  // folder separators, not "." or "..", no control bytes), else 650. Returns 0; 650 for an archive
  // that is not one or a name refused; 651 for damaged data; 652 for a wrong password (or one
  // given for a plain archive, or none for an obfuscated one); 653; 654; -10 when the output is
  // the archive itself; -92; or the file stream's open code. The output appears only on success.
  int32_t FileCompExpand(const std::string& FileName, const std::string& DestFolder, const std::string& NewName);
  // Reads an archive's stored name, Value and uncompressed size without decoding. Returns 0, 650,
  // 652 (wrong password, or a negative size), 653 or the open code. Value and StoredName keep what
  // was read before a failure.
  int32_t FileCompGetInfo(const std::string& FileName, std::string& StoredName, int32_t& Value,
                          int32_t& StoredSize);
  // Asks a running compression or expansion to end with 654 at its next progress point. The next
  // operation clears the request when it starts.
  void FileCompStop() { comp_.stopRequested = true; }

  // ---- codec runs over two streams, from Source's position to its end
  // Returns LzhCompress's codes (0, -10, -92, -93) or 654 when stopped at a progress point.
  int32_t cfCompress(vcl::TStream& Source, vcl::TStream& Dest);
  // Returns LzhExpand's codes (0, 650, 651, -92) or 654 when stopped at a progress point.
  int32_t cfExpand(vcl::TStream& Source, vcl::TStream& Dest);

  static const vcl::TPropList& PublishedProperties();
  const vcl::TPropList& Properties() const override { return PublishedProperties(); }

 protected:
  void cfWndProc(win::TMessage& Message) override;

 private:
  using TLzhRun = int32_t (*)(vcl::TStream&, vcl::TStream&, TLzhProgress*);
  // A codec run with this component's progress points.
  int32_t RunCodec(TLzhRun Run, vcl::TStream& Source, vcl::TStream& Dest);
  // One progress point: a turn of the message queue, the stop test, the percent report.
  int32_t ProgressPoint(int64_t Position);
  void ProgressStart(TFileCompOperation Operation, int64_t Whole);
  void ProgressEnd();
  bool CanFire() const { return static_cast<bool>(OnFileCompProgress) && !IsDestroying(); }

  TFileComp* compress_ = nullptr;  // owned

  struct CompressionRun {
    bool busy = false;                 // a compression, expansion or header read runs
    bool stopRequested = false;        // FileCompStop was called
    uint32_t currentPercent = 0;       // percent at the latest progress point
    uint32_t lastNotedPercent = 0;     // the last percent noted (and, below 100, reported)
    int64_t lastProgressPosition = 0;  // stream position of the latest progress point
    TFileCompOperation operation = coCompressing;
    int64_t whole = 0;                 // bytes the percent is taken of
  } comp_;
};

// Puts QvFile on the palette page "Vaskon".
void Register();

}  // namespace UnitQvFile
