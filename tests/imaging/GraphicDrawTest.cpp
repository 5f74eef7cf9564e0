// The bitmap graphic in the picture framework: Draw 1:1 and stretched, assignment from every
// kind of source, pages from GDI bitmaps, resizing and the clipboard formats.
#include <gtest/gtest.h>

#include <string>

#include "GdiTestSupport.h"
#include "imaging/unitQvGraphic.h"
#include "vcl/Clipbrd.h"
#include "vcl/Graphics.h"
#include "vcl/SysUtils.h"
#include "win/Clipboard.h"

using namespace unitQvGraphic;
using namespace gditest;

namespace {

// One page format with two colours that can be told apart in it. The value type differs by depth,
// so code that writes these values must branch on ccTrueColor.
struct DepthCase {
  const char* name;
  TColorCount depth;
  uint32_t ink, paper;  // indices, or TRgb for true colour
};
// Tests below pick entries by position: 0 is one-bit, 1 is 16 greys, 3 is 16 colours and 5 is true
// colour. Reordering the table changes what they test.
const DepthCase kDepths[] = {
    {"BW", ccBW, 0, 1},
    {"Gray16", ccGray16, 2, 13},
    {"Gray256", ccGray256, 30, 222},
    {"Color16", ccColor16, 4, 14},
    {"Color256", ccColor256, 40, 83},
    {"TrueColor", ccTrueColor, 0x00C01020, 0x00F0E0D0},
};

// An L (left column and bottom row) in ink on paper, on a 13x9 page.
vcl::Owned<TQvGraphic> LPage(const DepthCase& c, int w = 13, int h = 9, uint16_t dpi = 200) {
  auto g = vcl::MakeOwned<TQvGraphic>();
  g->NewImage(w, h, c.depth, nullptr, dpi, dpi);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // The L has no mirror symmetry, so a page that comes out flipped or mirrored differs from
      // the original.
      uint32_t v = (x == 0 || y == h - 1) ? c.ink : c.paper;
      if (c.depth == ccTrueColor)
        g->SetRGB(x, y, v);
      else
        g->SetPaletteIndex(x, y, static_cast<uint8_t>(v));
    }
  return g;
}

// TRgb keeps red in bits 16 to 23 and COLORREF keeps it in the low byte, so 0xC01020 becomes
// 0x2010C0.
win::COLORREF ColorRefOf(TRgb c) { return win::RGB((c >> 16) & 255, (c >> 8) & 255, c & 255); }

// Colours are compared, not palette indices, so pages of different depths can match. A failed
// ASSERT leaves only this helper, and the calling test goes on.
void ExpectSamePicture(const TQvGraphic& a, const TQvGraphic& b) {
  ASSERT_EQ(a.GetWidth(), b.GetWidth());
  ASSERT_EQ(a.GetHeight(), b.GetHeight());
  for (int y = 0; y < a.GetHeight(); ++y)
    for (int x = 0; x < a.GetWidth(); ++x) ASSERT_EQ(a.GetRGB(x, y), b.GetRGB(x, y)) << x << "," << y;
}

class DrawDepthTest : public ::testing::TestWithParam<DepthCase> {};

TEST_P(DrawDepthTest, OneToOneDrawIsPixelExact) {
  auto g = LPage(GetParam());
  Dib target(20, 12, 32);
  // A colour that differs from the ink and paper of all the cases shows whether Draw touched
  // pixels outside the page.
  target.Fill(win::RGB(1, 2, 3));
  vcl::TCanvas canvas;
  canvas.SetHandle(target.dc);
  int drawn = 0;
  g->OnAfterDraw = [&](vcl::TObject* sender) {
    EXPECT_EQ(sender, g.get());
    ++drawn;
  };
  canvas.Draw(3, 2, g.get());
  EXPECT_EQ(drawn, 1);
  for (int y = 0; y < 12; ++y)
    for (int x = 0; x < 20; ++x) {
      // The page is 13 x 9 and drawn at (3, 2), so it ends before x = 16 and y = 11.
      bool inside = x >= 3 && x < 16 && y >= 2 && y < 11;
      win::COLORREF want = inside ? ColorRefOf(g->GetRGB(x - 3, y - 2)) : win::RGB(1, 2, 3);
      ASSERT_EQ(target.At(x, y), want) << x << "," << y;
    }
  // The DC belongs to the Dib, which deletes it later; the canvas only borrowed it and lets go
  // first.
  canvas.SetHandle({});
}

TEST_P(DrawDepthTest, ClipboardRoundTripKeepsThePicture) {
  auto g = LPage(GetParam());
  uint16_t format = 0;
  vcl::THandle data = 0;
  win::HPALETTE palette;
  g->SaveToClipboardFormat(format, data, palette);
  EXPECT_EQ(format, win::CF_BITMAP);
  EXPECT_FALSE(palette);
  win::BITMAP bm;
  ASSERT_EQ(win::GetObject(win::HBITMAP{data}, sizeof bm, &bm), int(sizeof bm));  // a device bitmap
  // One-bit pages give a monochrome bitmap, and all other depths give one in the screen's 32 bits.
  // That is why they come back as true colour below, with the same colours but without their
  // palette.
  EXPECT_EQ(bm.bmBitsPixel, GetParam().depth == ccBW ? 1 : 32);
  auto back = vcl::MakeOwned<TQvGraphic>();
  back->LoadFromClipboardFormat(format, data, palette);
  ASSERT_EQ(back->ErrorCode, 0);
  EXPECT_EQ(back->ColorCount, GetParam().depth == ccBW ? ccBW : ccTrueColor);
  ExpectSamePicture(*g, *back);
  // Loading does not take over the bitmap, so the test still owns it and deletes it.
  win::DeleteObject(win::HBITMAP{data});
}

TEST_P(DrawDepthTest, AssignCopiesPageAndResolution) {
  // 204 differs from the 200 that LPage uses by default, so a matching value in the copy comes
  // from this page.
  auto g = LPage(GetParam(), 13, 9, 204);
  auto copy = vcl::MakeOwned<TQvGraphic>();
  copy->Assign(g.get());
  ASSERT_EQ(copy->ErrorCode, 0);
  EXPECT_EQ(copy->ColorCount, GetParam().depth);
  EXPECT_EQ(copy->GetXDotsPerInch(), 204);
  ExpectSamePicture(*g, *copy);
  // The copy has pixel memory of its own, so changing or freeing one page leaves the other alone.
  EXPECT_NE(copy->Bits, g->Bits);
}

INSTANTIATE_TEST_SUITE_P(Depths, DrawDepthTest, ::testing::ValuesIn(kDepths),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GraphicDraw, HalfSizeRectStretchesAOneBitPage) {
  auto g = vcl::MakeOwned<TQvGraphic>();
  g->NewImage(200, 100, ccBW, nullptr, 0, 0);
  // In a one-bit page a set bit is index 1, which is white. RowBytes includes the padding of a
  // row: 200 pixels need 25 bytes and DIB rows are rounded up to 28.
  std::memset(g->Bits, 0xFF, size_t(g->RowBytes) * 100);  // white
  g->Canvas->Brush()->SetColor(vcl::clBlack);
  g->Canvas->FillRect(vcl::Rect(0, 0, 100, 100));  // left half black
  Dib target(100, 50, 32);
  // Neither black nor white, so a target that was never drawn on fails both pixel checks.
  target.Fill(win::RGB(9, 9, 9));
  vcl::TCanvas canvas;
  canvas.SetHandle(target.dc);
  int drawn = 0;
  g->OnAfterDraw = [&](vcl::TObject*) { ++drawn; };
  canvas.StretchDraw(vcl::Rect(0, 0, 100, 50), g.get());
  EXPECT_EQ(drawn, 1);
  // The mode is read from the target's own DC: drawing the page leaves HALFTONE set there.
  EXPECT_EQ(win::GetStretchBltMode(target.dc), win::HALFTONE);
  // At half size the black part ends at x = 50. Both sample points lie well away from that edge,
  // where halftoning may mix the colours.
  EXPECT_EQ(target.At(10, 10), kBlack);
  EXPECT_EQ(target.At(90, 40), kWhite);
  canvas.SetHandle({});
}

TEST(GraphicDraw, PaletteScreenDrawsAndLeaksNothing) {
  auto saved = win::GetScreenFormat();
  auto eight = saved;
  eight.BitsPerPixel = 8;
  win::SetScreenFormat(eight);
  auto g = LPage(kDepths[5]);
  Dib target(13, 9, 32);
  // Counted after the page and the target exist, so only objects made while drawing can change the
  // number.
  int before = win::GdiObjectCount();
  {
    // The canvas lives in an inner block so that it has released its own objects before the second
    // count.
    vcl::TCanvas canvas;
    canvas.SetHandle(target.dc);
    canvas.Draw(0, 0, g.get());
  }
  // The target has 32 bits, so the ink arrives exactly even though the screen is set to 8 bits.
  EXPECT_EQ(target.At(0, 0), ColorRefOf(0x00C01020));
  EXPECT_EQ(win::GdiObjectCount(), before) << "halftone palette not released";
  win::SetScreenFormat(saved);
}

TEST(GraphicAssign, SelfNullAndEmptySources) {
  auto g = LPage(kDepths[1]);
  // The address is kept to show that self-assignment does not free and rebuild the page, which
  // would destroy the source before it was read.
  uint8_t* before = g->Bits;
  g->Assign(g.get());  // a page assigned to itself stays
  EXPECT_EQ(g->ErrorCode, 0);
  EXPECT_EQ(g->Bits, before);
  EXPECT_EQ(g->GetWidth(), 13);
  EXPECT_EQ(g->GetPaletteIndex(0, 0), kDepths[1].ink);
  auto empty = vcl::MakeOwned<TQvGraphic>();
  g->Assign(empty.get());
  EXPECT_TRUE(g->IsEmpty());
  // The previous assignment emptied g, so it needs a new page for the null case to prove anything.
  g = LPage(kDepths[1]);
  g->Assign(nullptr);
  EXPECT_TRUE(g->IsEmpty());
  EXPECT_EQ(g->ErrorCode, 0);
}

TEST(GraphicAssign, ZeroDpiStaysZero) {
  auto g = vcl::MakeOwned<TQvGraphic>();
  g->NewImage(5, 5, ccBW, nullptr, 0, 0);
  // Zero is set explicitly after NewImage, so the test does not depend on what NewImage makes of a
  // resolution of 0.
  g->SetXDotsPerInch(0);
  g->SetYDotsPerInch(0);
  auto copy = vcl::MakeOwned<TQvGraphic>();
  copy->Assign(g.get());
  EXPECT_EQ(copy->GetXDotsPerInch(), 0);
  EXPECT_EQ(copy->GetYDotsPerInch(), 0);
}

// A graphic that draws only its top-left quarter, in red.
class QuarterGraphic : public vcl::TGraphic {
  QV_GRAPHIC_CLASS(QuarterGraphic, TGraphic)
 public:
  void Draw(vcl::TCanvas* c, const vcl::TRect& r) override {
    c->Brush()->SetColor(vcl::clRed);
    // With a size of 8 x 6 this paints x 0 to 3 and y 0 to 2. The remainder is left alone on
    // purpose, so the background of the page shows.
    c->FillRect(vcl::Rect(r.Left, r.Top, r.Left + r.Width() / 2, r.Top + r.Height() / 2));
  }
  bool GetEmpty() const override { return false; }
  int32_t GetWidth() const override { return 8; }
  int32_t GetHeight() const override { return 6; }
  void LoadFromStream(vcl::TStream&) override {}
  void SaveToStream(vcl::TStream&) override {}
  void LoadFromClipboardFormat(uint16_t, vcl::THandle, win::HPALETTE) override {}
  void SaveToClipboardFormat(uint16_t&, vcl::THandle&, win::HPALETTE&) override {}
};

TEST(GraphicAssign, OtherGraphicsDrawOntoABlackTrueColourPage) {
  auto q = vcl::MakeOwned<QuarterGraphic>();
  auto g = vcl::MakeOwned<TQvGraphic>();
  // The page knows nothing of this class, so its contents can arrive only through the virtual Draw
  // and the size getters.
  g->Assign(q.get());
  ASSERT_EQ(g->ErrorCode, 0);
  EXPECT_EQ(g->ColorCount, ccTrueColor);
  EXPECT_EQ(g->GetWidth(), 8);
  EXPECT_EQ(g->GetRGB(1, 1), 0xFF0000u);  // TRgb: red in bits 16-23
  EXPECT_EQ(g->GetRGB(7, 5), CBlackRgb);
}

// A metafile replays scaled; assigned to a page it leaves its undrawn parts black.
TEST(GraphicAssign, MetafileReplaysScaledOntoABlackPage) {
  auto meta = vcl::MakeOwned<vcl::TMetafile>();
  meta->SetWidth(100);
  meta->SetHeight(50);
  {
    // The recording goes into the metafile when its canvas is destroyed, so the block must end
    // before the metafile is used.
    vcl::TMetafileCanvas mc(meta.get());
    mc.Brush()->SetColor(vcl::clBlue);
    mc.FillRect(vcl::Rect(0, 0, 50, 25));
    mc.Pen()->SetColor(vcl::clWhite);
    mc.MoveTo(0, 40);
    mc.LineTo(100, 40);
  }
  auto g = vcl::MakeOwned<TQvGraphic>();
  g->Assign(meta.get());
  ASSERT_EQ(g->ErrorCode, 0);
  EXPECT_EQ(g->ColorCount, ccTrueColor);
  // The blue area covers x 0 to 49 and y 0 to 24, so this is its last pixel and (50, 24) is the
  // first one outside.
  EXPECT_EQ(g->GetRGB(49, 24), 0x0000FFu);
  EXPECT_EQ(g->GetRGB(50, 24), CBlackRgb);
  // The line to x = 100 leaves out its end pixel, so 99 is the last column it inks.
  EXPECT_EQ(g->GetRGB(99, 40), CWhiteRgb);
  EXPECT_EQ(g->GetRGB(70, 10), CBlackRgb);
  // Twice the size on a white page; the page canvas gets its own tools back.
  auto page = vcl::MakeOwned<TQvGraphic>();
  page->NewImage(200, 100, ccColor16, nullptr, 0, 0);
  page->Canvas->Brush()->SetColor(vcl::clWhite);
  page->Canvas->FillRect(vcl::Rect(0, 0, 200, 100));
  page->Canvas->StretchDraw(vcl::Rect(0, 0, 200, 100), meta.get());
  // Doubled, the blue area ends before x = 100 and y = 50. The samples at x = 98 and x = 102 lie
  // on either side of that edge.
  EXPECT_EQ(page->GetRGB(98, 48), 0x0000AAu);  // nearest of the 16 colours to blue
  EXPECT_EQ(page->GetRGB(102, 48), CWhiteRgb);
  // The replay uses a blue brush of its own, which must not remain in the page's canvas.
  EXPECT_EQ(page->Canvas->Brush()->Color(), vcl::clWhite);
}

TEST(GraphicAssign, FromBitmapAndIntoBitmap) {
  auto b = vcl::MakeOwned<vcl::TBitmap>();
  b->SetSize(6, 4);
  b->Canvas()->Brush()->SetColor(vcl::clBlue);
  b->Canvas()->FillRect(vcl::Rect(0, 0, 2, 4));
  auto g = vcl::MakeOwned<TQvGraphic>();
  g->Assign(b.get());
  ASSERT_EQ(g->ErrorCode, 0);
  EXPECT_EQ(g->ColorCount, ccTrueColor);
  EXPECT_EQ(g->GetRGB(0, 3), 0x0000FFu);
  // Nothing was drawn in this column, so the page shows the white that a newly sized TBitmap
  // starts with.
  EXPECT_EQ(g->GetRGB(5, 0), CWhiteRgb);
  try {
    // The reverse direction is not supported and throws. FAIL returns from the test, so it does
    // not end up in the handler below.
    b->Assign(g.get());
    FAIL();
  } catch (const vcl::Exception& e) {
    EXPECT_STREQ(e.what(), "0-Ilegal function call.");
  }
  // A picture takes a copy of the same class.
  vcl::TPicture picture;
  // The picture makes its own object of the same class, so g stays with the test and can be freed
  // independently.
  picture.SetGraphic(g.get());
  ASSERT_TRUE(dynamic_cast<TQvGraphic*>(picture.Graphic()));
  EXPECT_NE(picture.Graphic(), g.get());
  EXPECT_EQ(picture.Width(), 6);
}

TEST(GraphicFromHandle, BitmapKindsAndDepths) {
  auto g = vcl::MakeOwned<TQvGraphic>();
  // Not a bitmap.
  win::HPEN pen = win::CreatePen(win::PS_SOLID, 1, 0);
  // The id is live but belongs to a pen, so the handle has to be rejected by its kind and not
  // merely by being unknown.
  g->AssignFromBitmapHandle(win::HBITMAP{pen.id});
  EXPECT_EQ(g->ErrorCode, 420);
  win::DeleteObject(pen);
  // A monochrome DDB becomes a one-bit page.
  Ddb mono(10, 3, true);
  // Ten pixels need more than one byte per row, and x = 9 falls into the second. Its neighbours to
  // the left and below stay black, which shows a shifted bit or a swapped row.
  win::SetPixel(mono.dc, 9, 0, kWhite);
  g->AssignFromBitmapHandle(mono.bitmap);
  ASSERT_EQ(g->ErrorCode, 0);
  EXPECT_EQ(g->ColorCount, ccBW);
  EXPECT_EQ(g->GetRGB(9, 0), CWhiteRgb);
  EXPECT_EQ(g->GetRGB(8, 0), CBlackRgb);
  EXPECT_EQ(g->GetRGB(9, 1), CBlackRgb);
}

// A bitmap whose page cannot be had reports the shortage, not a failed conversion.
TEST(GraphicFromHandle, PageBeyondMemoryIsMinus50) {
  // Created before the limit is lowered, so only the page itself can run out of memory.
  Ddb ddb(100, 100, false);
  auto g = vcl::MakeOwned<TQvGraphic>();
  const uint64_t cap = win::BitmapMemoryCap();
  // Even at one bit per pixel, 100 rows of 16 bytes need 1600 bytes, so no page of this size fits
  // into 1000. The limit is restored before the checks because it applies to the whole process.
  win::SetBitmapMemoryCap(1000);
  g->AssignFromBitmapHandle(ddb.bitmap);
  win::SetBitmapMemoryCap(cap);
  EXPECT_EQ(g->ErrorCode, -50);
  EXPECT_TRUE(g->IsEmpty());
  // The same object succeeds on a second try, so the failure left nothing behind that blocks it.
  g->AssignFromBitmapHandle(ddb.bitmap);
  EXPECT_EQ(g->ErrorCode, 0);
}

// An 8-bit section whose header says 0 colours used has a full table, and keeps its colours.
TEST(GraphicFromHandle, ZeroColoursUsedMeansTheFullTable) {
  std::vector<win::RGBQUAD> table(256);
  // RGBQUAD stores blue, green, red. Blue rises with the index while red falls, so entry 200 has
  // blue 200 and red 55, and swapped channels would show.
  for (int i = 0; i < 256; ++i) table[i] = {static_cast<uint8_t>(i), 0, static_cast<uint8_t>(255 - i), 0};
  std::vector<uint8_t> block(40 + 1024);
  auto* bi = reinterpret_cast<win::BITMAPINFO*>(block.data());
  // The colour count is 0 although 256 entries follow the header. 3780 pixels per metre times
  // 0.0254 is 96 dots per inch.
  bi->bmiHeader = {40, 4, 2, 1, 8, 0, 0, 3780, 3780, 0, 0};
  std::memcpy(block.data() + 40, table.data(), 1024);
  void* bits = nullptr;
  win::HBITMAP section = win::CreateDIBSection({}, bi, win::DIB_RGB_COLORS, &bits, {}, 0);
  ASSERT_TRUE(section);
  // A positive height means that memory starts with the bottom row. In a section two rows high,
  // the first byte is therefore the pixel at y = 1.
  static_cast<uint8_t*>(bits)[0] = 200;  // bottom-left pixel
  auto g = vcl::MakeOwned<TQvGraphic>();
  g->AssignFromBitmapHandle(section);
  ASSERT_EQ(g->ErrorCode, 0);
  EXPECT_EQ(g->ColorCount, ccColor256);
  EXPECT_EQ(g->GetPaletteIndex(0, 1), 200);
  EXPECT_EQ(g->GetRGB(0, 1), (TRgb(55) << 16) | 200u);  // red 55, blue 200: the section's colours
  EXPECT_EQ(g->GetXDotsPerInch(), 96);
  win::DeleteObject(section);
}

// Top-down sections and 16/32-bit sections with colour masks become ordinary bottom-up pages.
TEST(GraphicFromHandle, TopDownAndBitfieldSections) {
  struct Row {
    const char* name;
    int bpp;
    bool topDown;
    uint32_t compression;
    uint32_t masks[3];
  } rows[] = {
      {"top_down_24", 24, true, win::BI_RGB, {0, 0, 0}},
      {"bitfields_32", 32, false, win::BI_BITFIELDS, {0xFF0000, 0x00FF00, 0x0000FF}},
      {"bitfields_32_top_down", 32, true, win::BI_BITFIELDS, {0xFF0000, 0x00FF00, 0x0000FF}},
      {"bitfields_16_565", 16, false, win::BI_BITFIELDS, {0xF800, 0x07E0, 0x001F}},
      {"plain_16", 16, false, win::BI_RGB, {0, 0, 0}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // With a 40-byte header, BI_BITFIELDS expects the three masks directly after it, so this
    // layout must stay without a gap.
    struct {
      win::BITMAPINFOHEADER h;
      uint32_t masks[3];
    } info{};
    // A negative height makes the section top-down.
    info.h = {40, 5, r.topDown ? -3 : 3, 1, static_cast<win::WORD>(r.bpp), r.compression, 0, 0, 0, 0, 0};
    std::memcpy(info.masks, r.masks, sizeof info.masks);
    void* bits = nullptr;
    win::HBITMAP section =
        win::CreateDIBSection({}, reinterpret_cast<win::BITMAPINFO*>(&info), win::DIB_RGB_COLORS, &bits, {}, 0);
    ASSERT_TRUE(section);
    win::HDC dc = win::CreateCompatibleDC({});
    win::HGDIOBJ old = win::SelectObject(dc, section);
    // Pixels are set through a DC, which hides the row order and the masks, so the same
    // coordinates serve all the rows of the table.
    win::SetPixel(dc, 0, 0, win::RGB(255, 0, 0));  // top-left red
    win::SetPixel(dc, 4, 2, win::RGB(0, 0, 255));  // bottom-right blue
    // The section is deselected before its DC is deleted, and its handle alone goes into the
    // conversion.
    win::SelectObject(dc, old);
    win::DeleteDC(dc);
    auto g = vcl::MakeOwned<TQvGraphic>();
    g->AssignFromBitmapHandle(section);
    ASSERT_EQ(g->ErrorCode, 0);
    EXPECT_EQ(g->ColorCount, ccTrueColor);
    EXPECT_EQ(g->GetHeight(), 3);
    // Full red must come out as 255 even from 5 bits. The value 31 has to be scaled, since a plain
    // shift by three would give only 248.
    EXPECT_EQ(g->GetRGB(0, 0), 0xFF0000u);
    EXPECT_EQ(g->GetRGB(4, 2), 0x0000FFu);
    EXPECT_EQ(g->GetRGB(2, 1), CBlackRgb);
    win::DeleteObject(section);
  }
}

// A header that states a wrong pixel size is not believed: sizes follow from width, height, depth.
TEST(GraphicFromHandle, StatedImageSizeIsNotTrusted) {
  // One stated size is far too small and the other is close to 4 GB, so using either for a copy or
  // an allocation would show.
  for (uint32_t stated : {1u, 0xFFFFFFF0u}) {
    win::BITMAPINFO bi{};
    bi.bmiHeader = {40, 50, 40, 1, 24, win::BI_RGB, stated, 0, 0, 0, 0};
    void* bits = nullptr;
    win::HBITMAP section = win::CreateDIBSection({}, &bi, win::DIB_RGB_COLORS, &bits, {}, 0);
    ASSERT_TRUE(section);
    // A row of 50 pixels takes 150 bytes and is padded to 152, and there are 40 rows.
    std::memset(bits, 0x5A, 40 * 152);
    auto g = vcl::MakeOwned<TQvGraphic>();
    g->AssignFromBitmapHandle(section);
    ASSERT_EQ(g->ErrorCode, 0);
    EXPECT_EQ(g->GetRGB(49, 0), 0x5A5A5Au);
    EXPECT_EQ(g->GetRGB(0, 39), 0x5A5A5Au);
    uint32_t header = 0, image = 0;
    EXPECT_EQ(TQvGraphic::cfGetDIBSizes(section, header, image), 0);
    EXPECT_EQ(image, 40u * 152u);
    // A 24-bit bitmap has no colour table, so the header size is the 40 bytes of BITMAPINFOHEADER
    // alone.
    EXPECT_EQ(header, 40u);
    win::DeleteObject(section);
  }
}

TEST(GraphicResize, CutAndExtendWithWhiteKeepingResolution) {
  auto g = LPage(kDepths[0], 13, 9, 200);
  // Different values for the two directions show whether each is kept separately.
  g->SetYDotsPerInch(100);
  auto original = vcl::MakeOwned<TQvGraphic>();
  original->Assign(g.get());
  // With false the pixels keep their scale: the page is cut or extended at the right and bottom.
  // Here columns 13 to 22 are new and white.
  ASSERT_EQ(g->PictureResize(23, 9, false), 0);
  EXPECT_EQ(g->GetWidth(), 23);
  EXPECT_EQ(g->ColorCount, ccBW);
  EXPECT_EQ(g->GetXDotsPerInch(), 200);
  EXPECT_EQ(g->GetYDotsPerInch(), 100);
  for (int y = 0; y < 9; ++y)
    for (int x = 0; x < 23; ++x)
      ASSERT_EQ(g->GetRGB(x, y), x < 13 ? original->GetRGB(x, y) : CWhiteRgb) << x << "," << y;
  // This cuts the page just extended. Only its top-left corner remains, so the bottom stroke of
  // the L is gone and the original still serves for comparison.
  ASSERT_EQ(g->PictureResize(5, 4, false), 0);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 5; ++x) ASSERT_EQ(g->GetRGB(x, y), original->GetRGB(x, y));
}

TEST(GraphicResize, StretchHalvesAndZeroDpiSurvives) {
  auto g = vcl::MakeOwned<TQvGraphic>();
  g->NewImage(40, 20, ccGray256, nullptr, 0, 0);
  g->SetXDotsPerInch(0);
  g->SetYDotsPerInch(0);
  std::memset(g->Bits, 255, size_t(g->RowBytes) * 20);
  for (int y = 10; y < 20; ++y)
    for (int x = 0; x < 20; ++x) g->SetPaletteIndex(x, y, 0);  // bottom-left quarter black
  // With true the contents are scaled. The black quarter shrinks to x 0 to 9 and y 5 to 9, and the
  // samples keep clear of its edges.
  ASSERT_EQ(g->PictureResize(20, 10, true), 0);
  EXPECT_EQ(g->GetWidth(), 20);
  EXPECT_EQ(g->GetHeight(), 10);
  EXPECT_EQ(g->GetXDotsPerInch(), 0);
  EXPECT_EQ(g->GetRGB(2, 8), CBlackRgb);
  EXPECT_EQ(g->GetRGB(18, 2), CWhiteRgb);
  EXPECT_EQ(g->GetRGB(18, 8), CWhiteRgb);
}

TEST(GraphicResize, FailureReturnsTheErrorAndTheCopyKeepsNothing) {
  auto g = LPage(kDepths[0]);
  // The error comes back as the return value and the old page is gone, so a caller that may still
  // need it has to keep its own copy.
  EXPECT_EQ(g->PictureResize(0, 5, true), -1);
  EXPECT_TRUE(g->IsEmpty());
}

TEST(GraphicClipboard, WrongFormatOrNoDataKeepsThePage) {
  auto g = LPage(kDepths[3]);
  Ddb bmp(3, 3, false);
  // The handle is a real bitmap, so only the format can cause the refusal. The second call has the
  // right format and no handle, and both give 411.
  g->LoadFromClipboardFormat(win::CF_PALETTE, bmp.bitmap.id, {});
  EXPECT_EQ(g->ErrorCode, 411);
  EXPECT_EQ(g->GetWidth(), 13);
  g->LoadFromClipboardFormat(win::CF_BITMAP, 0, {});
  EXPECT_EQ(g->ErrorCode, 411);
  // Unlike a failed resize, a refused paste leaves the pixels as they were.
  EXPECT_EQ(g->GetPaletteIndex(0, 0), kDepths[3].ink);
}

// Text written with a coloured brush changes the page DC's background colour; a monochrome
// clipboard bitmap of the page still keeps white as white.
TEST(GraphicClipboard, MonochromeCopyAfterColouredTextKeepsWhite) {
  auto g = LPage(kDepths[0]);  // ink black (0) on white (1)
  g->Canvas->Brush()->SetColor(vcl::clRed);
  g->Canvas->TextOut(100, 100, "x");  // outside the page: only the DC state changes
  uint16_t format = 0;
  vcl::THandle data = 0;
  win::HPALETTE palette;
  g->SaveToClipboardFormat(format, data, palette);
  auto back = vcl::MakeOwned<TQvGraphic>();
  back->LoadFromClipboardFormat(format, data, palette);
  ExpectSamePicture(*g, *back);
  win::DeleteObject(win::HBITMAP{data});
}

// On a palette screen a pasted bitmap is drawn onto a true-colour page.
TEST(GraphicClipboard, PaletteScreenPastesOntoTrueColour) {
  auto saved = win::GetScreenFormat();
  auto eight = saved;
  eight.BitsPerPixel = 8;
  win::SetScreenFormat(eight);
  auto g = LPage(kDepths[1]);  // 16 greys: 2 = (34, 34, 34), 13 = (221, 221, 221)
  uint16_t format = 0;
  vcl::THandle data = 0;
  win::HPALETTE palette;
  g->SaveToClipboardFormat(format, data, palette);
  win::BITMAP bm;
  ASSERT_EQ(win::GetObject(win::HBITMAP{data}, sizeof bm, &bm), int(sizeof bm));
  EXPECT_EQ(bm.bmBitsPixel, 8);
  auto back = vcl::MakeOwned<TQvGraphic>();
  back->LoadFromClipboardFormat(format, data, palette);
  // The screen goes back to its saved format only after the paste, because both the copy and the
  // paste are meant to see 8 bits.
  win::SetScreenFormat(saved);
  ASSERT_EQ(back->ErrorCode, 0);
  EXPECT_EQ(back->ColorCount, ccTrueColor);
  EXPECT_EQ(back->GetWidth(), 13);
  // The screen's colours are coarser: dark stays dark, light stays light.
  EXPECT_LT(back->GetRGB(0, 0) & 0xFF, 80u);
  EXPECT_GT(back->GetRGB(5, 3) & 0xFF, 170u);
  win::DeleteObject(win::HBITMAP{data});
}

TEST(GraphicClipboard, EmptyPageCannotMakeAClipboardBitmap) {
  auto g = vcl::MakeOwned<TQvGraphic>();
  uint16_t f;
  vcl::THandle d;
  win::HPALETTE p;
  try {
    // The call throws before a result exists, so the three output variables are never read.
    g->SaveToClipboardFormat(f, d, p);
    FAIL();
  } catch (const vcl::Exception& e) {
    EXPECT_STREQ(e.what(), "CopyBitmap: CreateBitmap failed");
  }
}

}  // namespace
