// The extension-to-class registry: lookup by a file name's extension, first row wins, the
// registry's life from the first row (or start-up) to unload.
#include <gtest/gtest.h>

#include <string>

#include "imaging/UnitQvBmp.h"
#include "imaging/UnitQvTiff.h"
#include "imaging/unitQvGraphic_Registry.h"

using namespace unitQvGraphic;

namespace {

class Registry : public testing::Test {
 protected:
  void SetUp() override { FreeGraphicRegistry(); }
  void TearDown() override { FreeGraphicRegistry(); }
  // The rows an editor adds at each construction.
  static void EditorRows() {
    RegisterDibGraphic("BMP", "Bitmap", vcl::GraphicClassOf<UnitQvBmp::TBitmapGraphic>());
    RegisterDibGraphic("TIF", "TIFF", vcl::GraphicClassOf<UnitQvTiff::TTIFFGraphic>());
    RegisterDibGraphic("TIFF", "TIFF", vcl::GraphicClassOf<UnitQvTiff::TTIFFGraphic>());
    RegisterDibGraphic("FAX", "Fax", vcl::GraphicClassOf<UnitQvTiff::TFaxGraphic>());
  }
};

TEST_F(Registry, FileNamesResolveByTheirExtension) {
  EditorRows();
  struct Row {
    const char* name;
    const vcl::TClass* cls;
  } rows[] = {
      {"C:\\Fax\\page.tif", &UnitQvTiff::TTIFFGraphic::StaticClass()},
      {"PAGE.TIFF", &UnitQvTiff::TTIFFGraphic::StaticClass()},
      {"x.Fax", &UnitQvTiff::TFaxGraphic::StaticClass()},
      {"tif", &UnitQvTiff::TTIFFGraphic::StaticClass()},
      {"/home/fax/in.bmp", &UnitQvBmp::TBitmapGraphic::StaticClass()},
      {"archive.tar.bmp", &UnitQvBmp::TBitmapGraphic::StaticClass()},
      {"page.tif2", nullptr},
      {"page", nullptr},
      {"C:\\dir.tif\\page", nullptr},
      {"/dir.tif/page", nullptr},
      {"", nullptr},
      {"page.", nullptr},
  };
  for (const Row& r : rows) EXPECT_EQ(gfCreateClass(r.name).Class, r.cls) << r.name;
}

TEST_F(Registry, TheFirstMatchingRowWins) {
  EditorRows();
  RegisterDibGraphic("TIF", "again", vcl::GraphicClassOf<UnitQvBmp::TBitmapGraphic>());
  EditorRows();  // a second editor
  EXPECT_EQ(gfCreateClass("a.tif").Class, &UnitQvTiff::TTIFFGraphic::StaticClass());
}

TEST_F(Registry, ExtensionsAreStoredInUpperCase) {
  RegisterDibGraphic("bmp", "", vcl::GraphicClassOf<UnitQvBmp::TBitmapGraphic>());
  EXPECT_EQ(gfCreateClass("x.Bmp").Class, &UnitQvBmp::TBitmapGraphic::StaticClass());
}

TEST_F(Registry, TheClassMakesInstancesOfItself) {
  EditorRows();
  vcl::TGraphicClass cls = gfCreateClass("incoming.fax");
  ASSERT_TRUE(cls);
  vcl::TGraphic* g = cls.Create();
  EXPECT_NE(dynamic_cast<UnitQvTiff::TFaxGraphic*>(g), nullptr);
  vcl::Free(g);
}

TEST_F(Registry, NoRegistryMeansNoClassAndUnloadFreesTheRows) {
  EXPECT_FALSE(gfCreateClass("a.tif"));
  CreateGraphicRegistry();
  EXPECT_FALSE(gfCreateClass("a.tif"));
  EditorRows();
  EXPECT_TRUE(gfCreateClass("a.tif"));
  // Start-up keeps the rows added before it; the bitmap reader's unload leaves them; the
  // graphic unit's unload frees them.
  Initialization();
  EXPECT_TRUE(gfCreateClass("a.tif"));
  UnitQvBmp::Initialization();
  UnitQvBmp::Finalization();
  EXPECT_TRUE(gfCreateClass("a.tif"));
  Finalization();
  EXPECT_FALSE(gfCreateClass("a.tif"));
  EditorRows();  // a later load starts again
  EXPECT_TRUE(gfCreateClass("a.tif"));
}

}  // namespace
