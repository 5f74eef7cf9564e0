// A fax page in a TIFF file converted to a BMP and back to a TIFF.
//   tiff_bmp FOLDER [PAGE.tif]
// Without PAGE.tif it first draws a page of its own (1728 x 1100 pixels at 200 x 200 dpi, the
// size a fax page has) into FOLDER/page.tif. It writes FOLDER/page.bmp and FOLDER/back.tif.
#include <cstdio>
#include <string>

#include "frame/UnitQvCommon.h"
#include "imaging/UnitQvBmp.h"
#include "imaging/UnitQvTiff.h"
#include "package/Package.h"
#include "win/Files.h"

namespace {

using UnitQvCommon::ErrorMessageTable;
using UnitQvCommon::TQvFileStream;

// Library calls return error codes; ErrorMessageTable gives their text.
int Failed(const std::string& what, int32_t code) {
  std::fprintf(stderr, "tiff_bmp: %s: error %d: %s\n", what.c_str(), code, ErrorMessageTable(code).c_str());
  return 1;
}

// A white page with a line of text, written as a one-page fax TIFF.
int32_t DrawPage(const std::string& file) {
  auto page = vcl::MakeOwned<UnitQvTiff::TFaxGraphic>();
  page->NewImage(1728, 1100, unitQvGraphic::ccBW, nullptr, 200, 200);
  if (page->ErrorCode != 0) return page->ErrorCode;
  page->Canvas->Brush()->SetColor(vcl::clWhite);
  page->Canvas->FillRect({0, 0, 1728, 1100});
  page->Canvas->Font()->SetPixelsPerInch(200);
  page->Canvas->Font()->SetSize(14);
  page->Canvas->TextOut(120, 160, "A page drawn by the tiff_bmp example.");
  int32_t error = 0;
  TQvFileStream out(file, win::fmCreate, error);  // fmCreate creates or truncates
  return error != 0 ? error : page->AppendToStream(out);
}

int Convert(const std::string& folder, const std::string& tiffIn) {
  const std::string bmpFile = folder + "/page.bmp", tiffBack = folder + "/back.tif";
  int32_t error = 0;

  // TIFF page 1 into a TIFF graphic.
  auto tiff = vcl::MakeOwned<UnitQvTiff::TTIFFGraphic>();
  {
    TQvFileStream in(tiffIn, win::fmOpenRead, error);
    if (error != 0) return Failed("open " + tiffIn, error);
    if (int32_t r = tiff->LoadPageFromStream(in, 1); r != 0) return Failed("read " + tiffIn, r);
  }

  // The same page as a BMP file: assigning one graphic to another copies the page.
  auto bmp = vcl::MakeOwned<UnitQvBmp::TBitmapGraphic>();
  bmp->Assign(tiff.get());
  {
    TQvFileStream out(bmpFile, win::fmCreate, error);
    if (error != 0) return Failed("create " + bmpFile, error);
    bmp->SaveToStream(out);
    if (bmp->ErrorCode != 0) return Failed("write " + bmpFile, bmp->ErrorCode);
  }

  // And back: the BMP read again and written as a fax TIFF.
  auto fromBmp = vcl::MakeOwned<UnitQvBmp::TBitmapGraphic>();
  {
    TQvFileStream in(bmpFile, win::fmOpenRead, error);
    if (error != 0) return Failed("open " + bmpFile, error);
    if (int32_t r = fromBmp->LoadPageFromStream(in, 1); r != 0) return Failed("read " + bmpFile, r);
  }
  auto back = vcl::MakeOwned<UnitQvTiff::TFaxGraphic>();
  back->Assign(fromBmp.get());
  {
    TQvFileStream out(tiffBack, win::fmCreate, error);
    if (error != 0) return Failed("create " + tiffBack, error);
    if (int32_t r = back->AppendToStream(out); r != 0) return Failed("write " + tiffBack, r);
  }
  std::printf("%s: %dx%d at %ux%u dpi -> %s -> %s: %dx%d\n", tiffIn.c_str(), tiff->GetWidth(), tiff->GetHeight(),
              tiff->GetXDotsPerInch(), tiff->GetYDotsPerInch(), bmpFile.c_str(), tiffBack.c_str(), back->GetWidth(),
              back->GetHeight());
  return back->GetWidth() == tiff->GetWidth() && back->GetHeight() == tiff->GetHeight() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: tiff_bmp FOLDER [PAGE.tif]\n");
    return 2;
  }
  const std::string folder = argv[1];
  // Every program starts the package before it uses a class of it, and unloads it at the end.
  Package::PackageLoad();
  int rc = 0;
  std::string page = argc == 3 ? argv[2] : folder + "/page.tif";
  if (argc == 2) {
    if (int32_t r = DrawPage(page); r != 0) rc = Failed("write " + page, r);
  }
  if (rc == 0) rc = Convert(folder, page);
  Package::PackageUnload();
  return rc;
}
