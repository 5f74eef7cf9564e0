// The package: load and unload in the unit order, once each, and the resources found by name.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>

#include "frame/UnitQvCommon.h"
#include "package/Package.h"
#include "package/Resources.h"
#include "support/TestSupport.h"
#include "vcl/Classes.h"

namespace {

// Joins two bytes low byte first, so 0x28 0x00 reads as 40. The shift binds tighter than the OR.
// Nothing here checks the range, so a caller must establish the vector's size before reading.
uint32_t Le16(const std::vector<uint8_t>& b, size_t at) { return b[at] | b[at + 1] << 8; }
uint32_t Le32(const std::vector<uint8_t>& b, size_t at) { return Le16(b, at) | Le16(b, at + 2) << 16; }

TEST(Package, UnitsRunInThePackagesOrder) {
  std::vector<std::string> names;
  for (const auto& u : Package::PackageUnits()) names.push_back(u.Name);
  // The whole list is compared, so order, count and letter case all matter. A unit that is added,
  // moved or renamed has to be changed here as well.
  EXPECT_EQ(names, (std::vector<std::string>{"UnitQvTapi", "unitQvGraphic", "unitQvPrint", "UnitQvSelection",
                                             "UnitQvFaxCLink", "UnitQvTiff", "UnitQvFaxC", "UnitQvBmp",
                                             "UnitQvFaxEditor", "UnitQvCommon", "UnitQvPhone", "UnitQvSerialPort",
                                             "UnitQvVoice", "UnitQvFax", "UnitQvFile"}));
}

TEST(Package, LoadAndUnloadAreIdempotent) {
  Package::PackageUnload();  // not loaded: nothing happens
  EXPECT_FALSE(Package::PackageLoaded());
  Package::PackageLoad();
  // Plain auto makes this a copy of the list, so its size is still there to compare with after an
  // unload has emptied the registered one.
  auto palette = vcl::RegisteredComponents();
  Package::PackageLoad();  // a second load adds nothing
  EXPECT_EQ(vcl::RegisteredComponents().size(), palette.size());
  EXPECT_TRUE(Package::PackageLoaded());
  for (const auto& entry : palette) EXPECT_EQ(entry.Page, Package::kPalettePage) << entry.Class->Name;
  EXPECT_TRUE(vcl::FindClassFactory("TTimer"));  // forms may name the class library's timer
  for (const auto& entry : palette) EXPECT_TRUE(vcl::FindClassFactory(entry.Class->Name)) << entry.Class->Name;

  Package::PackageUnload();
  Package::PackageUnload();
  EXPECT_FALSE(Package::PackageLoaded());
  // Unloading has to undo both registrations, the palette entries and the class factories, or the
  // reload below would start from leftovers.
  EXPECT_TRUE(vcl::RegisteredComponents().empty());
  EXPECT_FALSE(vcl::FindClassFactory("TTimer"));

  Package::PackageLoad();  // and it loads again after an unload
  EXPECT_EQ(vcl::RegisteredComponents().size(), palette.size());
  Package::PackageUnload();
}

TEST(Package, EveryPaletteBitmapIsA24By24SixteenColourBmp) {
  // The control table drives the loop, so a new row there needs a bitmap resource under its
  // BitmapName.
  for (const auto& row : UnitQvCommon::QV_CONTROLS) {
    const Package::TResource* r = Package::FindResource(row.BitmapName);
    ASSERT_NE(r, nullptr) << row.BitmapName;
    const auto& b = r->Bytes;
    EXPECT_EQ(r->Kind, Package::TResourceKind::rkBitmap);
    // 54 is the 14-byte file header plus the 40-byte info header. The check is fatal because the
    // field reads below would otherwise run past the end.
    ASSERT_GE(b.size(), 54u);
    EXPECT_EQ(b[0], 'B');
    EXPECT_EQ(b[1], 'M');
    EXPECT_EQ(Le32(b, 2), b.size()) << row.BitmapName;
    EXPECT_EQ(Le32(b, 14), 40u);           // Windows 3 info header
    EXPECT_EQ(Le32(b, 18), 24u);           // width
    EXPECT_EQ(Le32(b, 22), 24u);           // height
    EXPECT_EQ(Le16(b, 28), 4u);            // 16 colours
    EXPECT_EQ(Le32(b, 30), 0u);            // uncompressed
    // 14 + 40 + 64 = 118, where 64 is 16 palette entries of 4 bytes.
    EXPECT_EQ(Le32(b, 10), 14u + 40 + 64);  // bits after 16 palette entries
    // A row of 24 pixels at 4 bits takes 12 bytes, already a multiple of 4, so rows carry no
    // padding. The file is 118 + 288 = 406 bytes.
    EXPECT_EQ(b.size(), 14u + 40 + 64 + 12 * 24);
    // A drawing, not a blank: more than one colour index among the pixels.
    std::set<int> used;
    // A byte holds two pixels: 0x3F adds indexes 3 and 15. The comma keeps both inserts inside the
    // loop body.
    for (size_t i = Le32(b, 10); i < b.size(); ++i) used.insert(b[i] >> 4), used.insert(b[i] & 15);
    EXPECT_GT(used.size(), 2u) << row.BitmapName;
  }
}

TEST(Package, CursorsAre32By32WithAHotSpotInside) {
  for (const char* name : {"HANDOPENEDCURSOR", "HANDCLOSEDCURSOR"}) {
    const Package::TResource* r = Package::FindResource(name);
    ASSERT_NE(r, nullptr) << name;
    EXPECT_EQ(r->Kind, Package::TResourceKind::rkCursor);
    const auto& b = r->Bytes;
    // Directory header 6, one entry 16, info header 40, two palette entries 8, then the XOR and
    // AND masks of 32 rows by 4 bytes each: 326 bytes.
    ASSERT_EQ(b.size(), 6u + 16 + 40 + 8 + 2 * 128);
    EXPECT_EQ(Le16(b, 2), 2u);  // a cursor file
    EXPECT_EQ(b[6], 32);
    EXPECT_EQ(b[7], 32);
    // The info header starts at 22, after the directory header and entry; its bit count lies 14
    // bytes in.
    EXPECT_EQ(Le16(b, 22 + 14), 1u);  // monochrome
    auto shape = Package::FindCursor(name);
    ASSERT_TRUE(shape);
    // The directory entry starts at byte 6 and keeps the hot spot in its words at 4 and 6, hence
    // offsets 10 and 12.
    EXPECT_EQ(Le16(b, 10), static_cast<uint32_t>(shape->HotSpotX));
    EXPECT_EQ(Le16(b, 12), static_cast<uint32_t>(shape->HotSpotY));
    // The hot spot sits on the drawn hand, not on a transparent pixel.
    uint32_t bit = 0x80000000u >> shape->HotSpotX;
    // Bit 31 is the leftmost pixel, so a hot spot at x = 5 tests 0x04000000. A clear AND bit means
    // the pixel is drawn.
    EXPECT_EQ(shape->AndMask[shape->HotSpotY] & bit, 0u) << name;
    // The file's top row is its last XOR row; it matches the shape.
    size_t xorStart = 22 + 40 + 8;
    // The bytes are joined high byte first because the leftmost pixel is the top bit of the first
    // byte.
    uint32_t lastRow = static_cast<uint32_t>(b[xorStart] << 24 | b[xorStart + 1] << 16 | b[xorStart + 2] << 8 | b[xorStart + 3]);
    EXPECT_EQ(lastRow, shape->XorMask[31]);
  }
  EXPECT_NE(Package::FindCursor("HANDOPENEDCURSOR")->AndMask, Package::FindCursor("HANDCLOSEDCURSOR")->AndMask);
}

TEST(Package, ResourcesAreFoundByNameOnly) {
  // Addresses are compared: both spellings must lead to the same stored object, so the lookup
  // ignores letter case.
  EXPECT_EQ(Package::FindResource("qvphone"), Package::FindResource("QVPHONE"));
  EXPECT_EQ(Package::FindResource("QVNOTHING"), nullptr);
  EXPECT_EQ(Package::FindResource(""), nullptr);
  EXPECT_FALSE(Package::FindCursor("QVPHONE"));
  EXPECT_EQ(Package::ResourceNames().size(), 8u);
}

TEST(Package, AnIndependentReaderAcceptsTheFiles) {
  QV_REQUIRE_PEER("identify");
  qvtest::TempDir dir;
  for (const auto& name : Package::ResourceNames()) {
    const auto* r = Package::FindResource(name);
    bool bitmap = r->Kind == Package::TResourceKind::rkBitmap;
    std::string file = dir.File(name + (bitmap ? ".bmp" : ".cur"));
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the external program opens it.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(r->Bytes.data()), r->Bytes.size());
    // The prefix names the format instead of leaving it to be detected. Error text is folded into
    // the output, so a refusal shows up as a failed comparison.
    std::string cmd = "identify -format '%w %h' " + std::string(bitmap ? "bmp:" : "cur:") + file + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[256] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, p);
    pclose(p);
    EXPECT_EQ(std::string(buf, n), bitmap ? "24 24" : "32 32") << name;
  }
}

}  // namespace
