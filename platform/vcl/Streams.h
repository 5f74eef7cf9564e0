// The class library's stream family: TStream, TMemoryStream, THandleStream, TFileStream.
// Offsets are 64-bit. Read and Write may be short and return -1 on failure; ReadBuffer and
// WriteBuffer raise EReadError / EWriteError when they cannot move every byte.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vcl/Classes.h"
#include "win/Types.h"

namespace vcl {

enum TSeekOrigin : uint16_t { soFromBeginning = 0, soFromCurrent = 1, soFromEnd = 2 };

class TStream : public TObject {
  QV_CLASS(TStream, TObject)
 public:
  // Bytes read or written, possibly fewer than asked; -1 on failure.
  virtual int64_t Read(void* Buffer, int64_t Count) = 0;
  virtual int64_t Write(const void* Buffer, int64_t Count) = 0;
  // The new position, or -1 on failure.
  virtual int64_t Seek(int64_t Offset, TSeekOrigin Origin) = 0;
  virtual bool SetSize(int64_t NewSize) = 0;

  // The stream's size (-1 when it cannot be determined); the position is kept.
  virtual int64_t Size();
  int64_t Position() { return Seek(0, soFromCurrent); }
  void SetPosition(int64_t Pos) { Seek(Pos, soFromBeginning); }

  void ReadBuffer(void* Buffer, int64_t Count);
  void WriteBuffer(const void* Buffer, int64_t Count);
  // Copies Count bytes from Source's position; Count 0 copies all of Source from its start.
  // Returns the bytes copied.
  int64_t CopyFrom(TStream& Source, int64_t Count);
};

// A stream in memory, at most 4 GiB: a write or SetSize beyond that fails (-1 / false).
class TMemoryStream : public TStream {
  QV_CLASS(TMemoryStream, TStream)
 public:
  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  bool SetSize(int64_t NewSize) override;
  int64_t Size() override { return static_cast<int64_t>(data_.size()); }

  uint8_t* Memory() { return data_.data(); }
  const uint8_t* Memory() const { return data_.data(); }
  const std::vector<uint8_t>& Bytes() const { return data_; }
  void Clear();
  void LoadFromStream(TStream& Stream);
  void SaveToStream(TStream& Stream);

 private:
  std::vector<uint8_t> data_;
  int64_t position_ = 0;
};

// A stream over a file handle of win/Files.h. It never closes the handle it was given. On an
// invalid handle (what a failed open leaves) Read, Write and Seek return -1 and touch nothing.
class THandleStream : public TStream {
  QV_CLASS(THandleStream, TStream)
 public:
  explicit THandleStream(win::HANDLE AHandle) : handle_(AHandle) {}
  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  // Cuts or extends the file; the position is left at NewSize.
  bool SetSize(int64_t NewSize) override;
  // From the open file itself; -1 when it cannot be determined.
  int64_t Size() override;
  win::HANDLE Handle() const { return handle_; }
  bool HandleValid() const { return handle_ != win::INVALID_HANDLE_VALUE && handle_; }

 protected:
  win::HANDLE handle_;
};

// A handle stream over a file it opens by name (Mode is a win/Files.h mode word, or fmCreate)
// and closes when freed. Raises EFCreateError / EFOpenError when the file cannot be had.
class TFileStream : public THandleStream {
  QV_CLASS(TFileStream, THandleStream)
 public:
  TFileStream(const std::string& AFileName, uint16_t Mode);
  ~TFileStream() override;
  const std::string& FileName() const { return fileName_; }

 private:
  std::string fileName_;
};

}  // namespace vcl
