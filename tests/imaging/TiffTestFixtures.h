// Test fixtures for the TIFF tests: pages written straight through the TIFF library (not through
// the classes under test), peer-program runs and file helpers.
#pragma once

#include <tiffio.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "imaging/UnitQvFaxC.h"
#include "vcl/Streams.h"

namespace qvtest {

// One page of a fixture TIFF. Pixel(x, y) gives the sample value of each pixel sample for the
// rows as stored (row 0 first).
struct TiffPage {
  uint32_t Width = 1728;
  uint32_t Height = 8;
  uint16_t Bits = 1;
  uint16_t Samples = 1;
  uint16_t Photometric = 0;
  uint16_t Compression = COMPRESSION_CCITTFAX3;
  int64_t T4Options = -1;     // -1: not written
  float XRes = 200, YRes = 200;
  int32_t Unit = RESUNIT_INCH;  // -1: not written
  bool WriteXRes = true, WriteYRes = true;
  int64_t RowsPerStrip = -1;  // -1: not written
  std::vector<uint16_t> ColorMap;  // red, green, blue arrays one after another
  // The bytes of a stored row y; empty: all zero.
  std::function<std::vector<uint8_t>(uint32_t y, size_t rowBytes)> Row;
};

inline std::vector<uint8_t> StreamBytes(vcl::TMemoryStream& m) { return m.Bytes(); }

// Writes the pages as one TIFF; empty on a library failure.
inline std::vector<uint8_t> MakeTiff(const std::vector<TiffPage>& pages) {
  // One handle per page (the first written, the others appended): the library carries some
  // fields of a directory into the next one written on the same handle.
  vcl::TMemoryStream m;
  bool ok = true;
  for (const TiffPage& p : pages) {
    m.SetPosition(0);
    TIFF* t = UnitQvFaxC::TIFFOpen(m, &p == &pages.front() ? UnitQvFaxC::omWrite : UnitQvFaxC::omAppend);
    if (!t) return {};
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, p.Width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, p.Height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, p.Bits);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, p.Samples);
    TIFFSetField(t, TIFFTAG_COMPRESSION, p.Compression);
    if (p.T4Options >= 0) TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, static_cast<uint32_t>(p.T4Options));
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, p.Photometric);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    if (p.WriteXRes) TIFFSetField(t, TIFFTAG_XRESOLUTION, static_cast<double>(p.XRes));
    if (p.WriteYRes) TIFFSetField(t, TIFFTAG_YRESOLUTION, static_cast<double>(p.YRes));
    if (p.Unit >= 0) TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, static_cast<uint16_t>(p.Unit));
    if (p.RowsPerStrip >= 0) TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(p.RowsPerStrip));
    if (!p.ColorMap.empty()) {
      size_t n = p.ColorMap.size() / 3;
      std::vector<uint16_t> cm = p.ColorMap;
      TIFFSetField(t, TIFFTAG_COLORMAP, cm.data(), cm.data() + n, cm.data() + 2 * n);
    }
    size_t rowBytes = static_cast<size_t>(TIFFScanlineSize64(t));
    std::vector<uint8_t> row(rowBytes);
    for (uint32_t y = 0; y < p.Height && ok; ++y) {
      if (p.Row) {
        row = p.Row(y, rowBytes);
        row.resize(rowBytes);
      }
      ok = TIFFWriteScanline(t, row.data(), y, 0) == 1;
    }
    ok = ok && TIFFWriteDirectory(t);
    UnitQvFaxC::TIFFClose(t);
  }
  return ok ? m.Bytes() : std::vector<uint8_t>{};
}

// The offset of directory entry `tag` of directory `dir` (0 = first) in a little-endian classic
// TIFF; 0 when there is none.
inline size_t FindEntry(const std::vector<uint8_t>& b, int dir, uint16_t tag) {
  auto u16 = [&](size_t o) { return static_cast<uint32_t>(b[o] | b[o + 1] << 8); };
  auto u32 = [&](size_t o) { return u16(o) | u16(o + 2) << 16; };
  size_t ifd = u32(4);
  for (int d = 0; d < dir && ifd; ++d) ifd = u32(ifd + 2 + 12 * u16(ifd));
  if (!ifd) return 0;
  for (uint32_t i = 0; i < u16(ifd); ++i)
    if (u16(ifd + 2 + 12 * i) == tag) return ifd + 2 + 12 * i;
  return 0;
}
// Renames an entry to a private tag nobody reads (the entry then counts as absent), or, with
// value >= 0, stores a new SHORT/LONG value in place.
inline void PatchEntry(std::vector<uint8_t>& b, int dir, uint16_t tag, int64_t value = -1) {
  size_t e = FindEntry(b, dir, tag);
  if (!e) return;
  if (value < 0) {
    b[e] = 0xE8, b[e + 1] = 0xFD;  // tag 65000
  } else {
    uint16_t type = static_cast<uint16_t>(b[e + 2] | b[e + 3] << 8);
    for (int i = 0; i < (type == 3 ? 2 : 4); ++i) b[e + 8 + i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

inline vcl::TMemoryStream* NewStream(const std::vector<uint8_t>& bytes) {
  auto* m = new vcl::TMemoryStream;
  if (!bytes.empty()) m->Write(bytes.data(), static_cast<int64_t>(bytes.size()));
  m->SetPosition(0);
  return m;
}

// A stream of the given bytes that claims to be Size bytes long and reads zeros behind them, as a
// huge file would, without holding them; it counts the bytes handed out.
class PaddedStream : public vcl::TStream {
 public:
  PaddedStream(std::vector<uint8_t> bytes, int64_t size) : bytes_(std::move(bytes)), size_(size) {}
  int64_t Read(void* Buffer, int64_t Count) override {
    const int64_t n = std::max<int64_t>(0, std::min(Count, size_ - pos_));
    auto* out = static_cast<uint8_t*>(Buffer);
    for (int64_t i = 0; i < n; ++i) {
      const int64_t at = pos_ + i;
      out[i] = at < static_cast<int64_t>(bytes_.size()) ? bytes_[static_cast<size_t>(at)] : 0;
    }
    pos_ += n;
    handedOut_ += n;
    return n;
  }
  int64_t Write(const void*, int64_t) override { return -1; }
  int64_t Seek(int64_t Offset, vcl::TSeekOrigin Origin) override {
    const int64_t to = Origin == vcl::soFromBeginning ? Offset : Origin == vcl::soFromCurrent ? pos_ + Offset : size_ + Offset;
    if (to < 0) return -1;
    return pos_ = to;
  }
  bool SetSize(int64_t) override { return false; }
  int64_t Size() override { return size_; }
  int64_t HandedOut() const { return handedOut_; }

 private:
  std::vector<uint8_t> bytes_;
  int64_t size_;
  int64_t pos_ = 0;
  int64_t handedOut_ = 0;
};

inline std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Runs a shell command line built by the test from fixed program names and temporary paths;
// returns its exit status and collects stdout.
// With errors, the program's stderr is collected too.
inline int RunPeer(const std::string& command, std::string* output = nullptr, bool errors = false) {
  FILE* p = popen((command + (errors ? " 2>&1" : " 2>/dev/null")).c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  int status = pclose(p);
  if (output) *output = text;
  return status;
}

// A binary PBM (P4, 1 = black), PGM (P5) or PPM (P6) picture.
struct Pnm {
  char Kind = 0;  // '4', '5', '6'
  int Width = 0, Height = 0, MaxVal = 1;
  std::vector<uint8_t> Data;
  // The pixel as a TRgb (blue low).
  uint32_t Rgb(int x, int y) const {
    if (Kind == '4') {
      size_t stride = (Width + 7) / 8;
      return (Data[y * stride + x / 8] >> (7 - x % 8)) & 1 ? 0 : 0xFFFFFF;
    }
    if (Kind == '5') {
      uint32_t v = Data[size_t(y) * Width + x];
      return v << 16 | v << 8 | v;
    }
    const uint8_t* p = &Data[(size_t(y) * Width + x) * 3];
    return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
  }
};

inline bool ReadPnm(const std::string& path, Pnm& out) {
  std::vector<uint8_t> b = ReadFileBytes(path);
  size_t i = 0;
  auto token = [&]() {
    while (i < b.size() && (isspace(b[i]) || b[i] == '#')) {
      if (b[i] == '#')
        while (i < b.size() && b[i] != '\n') ++i;
      else
        ++i;
    }
    std::string t;
    while (i < b.size() && !isspace(b[i])) t += static_cast<char>(b[i++]);
    return t;
  };
  std::string magic = token();
  if (magic.size() != 2 || magic[0] != 'P') return false;
  out.Kind = magic[1];
  out.Width = std::stoi(token());
  out.Height = std::stoi(token());
  if (out.Kind != '4') out.MaxVal = std::stoi(token());
  ++i;
  out.Data.assign(b.begin() + static_cast<long>(std::min(i, b.size())), b.end());
  size_t need = out.Kind == '4' ? size_t((out.Width + 7) / 8) * out.Height
                : out.Kind == '5' ? size_t(out.Width) * out.Height
                                  : size_t(out.Width) * out.Height * 3;
  return out.Data.size() >= need && out.MaxVal == (out.Kind == '4' ? 1 : 255);
}

inline void WritePnm(const std::string& path, const Pnm& p) {
  std::string head = "P" + std::string(1, p.Kind) + "\n" + std::to_string(p.Width) + " " + std::to_string(p.Height) + "\n";
  if (p.Kind != '4') head += std::to_string(p.MaxVal) + "\n";
  std::vector<uint8_t> b(head.begin(), head.end());
  b.insert(b.end(), p.Data.begin(), p.Data.end());
  WriteFileBytes(path, b);
}

}  // namespace qvtest
