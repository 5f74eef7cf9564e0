// Demo step for the imaging core: a one-bit page with text and a frame, drawn 1:1 and at half
// size, put on the clipboard and pasted back.
#include <cstdio>
#include <cstring>

#include "DemoSteps.h"
#include "imaging/unitQvGraphic.h"
#include "vcl/Clipbrd.h"
#include "vcl/Graphics.h"

namespace {

int ImagingDraw() {
  using namespace unitQvGraphic;
  auto page = vcl::MakeOwned<TQvGraphic>();
  page->NewImage(1728, 400, ccBW, nullptr, 200, 200);
  if (page->ErrorCode != 0) return 1;
  std::memset(page->Bits, 0xFF, size_t(page->RowBytes) * 400);
  vcl::TCanvas* c = page->Canvas;
  c->Brush()->SetStyle(vcl::TBrushStyle::bsClear);
  c->Rectangle(10, 10, 1718, 390);
  c->Font()->SetSize(18);
  c->TextOut(40, 40, "qvtel imaging demo page");
  auto half = vcl::MakeOwned<TQvGraphic>();
  half->Assign(page.get());
  if (half->PictureResize(864, 200, true) != 0) return 2;
  vcl::Clipboard()->Assign(half.get());
  auto pasted = vcl::MakeOwned<TQvGraphic>();
  pasted->Assign(vcl::Clipboard());
  if (pasted->ErrorCode != 0 || pasted->GetWidth() != 864) return 3;
  int ink = 0;
  for (int y = 0; y < pasted->GetHeight(); ++y)
    for (int x = 0; x < pasted->GetWidth(); ++x) ink += pasted->GetRGB(x, y) == CBlackRgb;
  std::printf("  page 1728x400 at 200 dpi, text %d px wide; half-size copy pasted back with %d black pixels\n",
              c->TextWidth("qvtel imaging demo page"), ink);
  return ink > 0 ? 0 : 4;
}

}  // namespace

QV_DEMO_STEP(20, "imaging: page drawing, resize and clipboard", ImagingDraw);
