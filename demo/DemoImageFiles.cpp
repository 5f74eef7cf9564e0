// Demo step for the image files: a three-page fax TIFF written to a file and checked for sending,
// one page turned into raw line data and back, and the page saved and read as a BMP, the file
// classes found through the extension registry.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "DemoSteps.h"
#include "frame/UnitQvCommon.h"
#include "imaging/UnitQvBmp.h"
#include "imaging/UnitQvTiff.h"
#include "imaging/unitQvGraphic_Registry.h"
#include "win/Files.h"

namespace {

int ImageFiles() {
  using namespace UnitQvTiff;
  using enum unitQvGraphic::TColorCount;
  unitQvGraphic::RegisterDibGraphic("TIF", "TIFF", vcl::GraphicClassOf<TTIFFGraphic>());
  unitQvGraphic::RegisterDibGraphic("BMP", "Bitmap", vcl::GraphicClassOf<UnitQvBmp::TBitmapGraphic>());
  const std::filesystem::path dir = qvdemo::RunFolder("imagefiles");
  const std::string name = (dir / "fax.tif").string();

  auto page = vcl::MakeOwned<TFaxGraphic>();
  page->NewImage(1728, 1100, ccBW, nullptr, 200, 200);
  if (page->ErrorCode != 0) return 1;
  std::memset(page->Bits, 0xFF, size_t(page->RowBytes) * 1100);
  page->Canvas->Font()->SetSize(24);
  int32_t error = 0;
  {
    UnitQvCommon::TQvFileStream file(name, 0xFFFF, error);
    if (error != 0) return 2;
    for (int p = 1; p <= 3; ++p) {
      page->Canvas->TextOut(100, 100 * p, "qvtel fax page " + std::to_string(p));
      if (page->AppendToStream(file) != 0) return 3;
    }
  }
  uint32_t count = 0;
  int32_t valid;
  {
    UnitQvCommon::TQvFileStream file(name, win::fmOpenRead, error);
    if (error != 0) return 4;
    auto tiff = vcl::MakeOwned<TTIFFGraphic>();
    valid = tiff->ValidateTIFF(file, count, 1, -1);
    file.SetPosition(0);
    if (tiff->LoadPageFromStream(file, 2) != 0) return 5;
  }
  vcl::TMemoryStream line;
  if (page->SaveToFAXStream(line, true) != 0) return 6;
  const int64_t lineBytes = line.Position();
  vcl::TMemoryStream unstuffed;
  for (int64_t i = 0; i < lineBytes; ++i) {
    uint8_t b = line.Memory()[i];
    unstuffed.Write(&b, 1);
    if (b == 0x10) ++i;
  }
  auto received = vcl::MakeOwned<TFaxGraphic>();
  if (received->LoadPageFromFAXStream(unstuffed, 0, true) != 0) return 7;

  vcl::TGraphicClass bmpClass = unitQvGraphic::gfCreateClass("page.bmp");
  if (!bmpClass) return 8;
  auto bmp = vcl::MakeOwned<UnitQvBmp::TBitmapGraphic>();
  bmp->Assign(received.get());
  vcl::TMemoryStream bmpFile;
  bmp->SaveToStream(bmpFile);
  bmpFile.SetPosition(0);
  auto back = vcl::MakeOwned<UnitQvBmp::TBitmapGraphic>();
  if (back->LoadPageFromStream(bmpFile, 1) != 0) return 9;
  std::printf("  %s: %u pages, fax check %d; raw page %lld bytes (DLE doubled), received back as %dx%d;"
              " BMP %lld bytes read back as %dx%d via %s\n",
              name.c_str(), count, valid, static_cast<long long>(lineBytes), received->GetWidth(), received->GetHeight(),
              static_cast<long long>(bmpFile.Size()), back->GetWidth(), back->GetHeight(), bmpClass.Class->Name);
  // The fax page stays for the editor step, which opens it and adds a page to it.
  return valid == 0 && count == 3 && received->GetHeight() == 1099 ? 0 : 10;
}

}  // namespace

QV_DEMO_STEP(21, "image files: TIFF pages, raw fax data, BMP", ImageFiles);
