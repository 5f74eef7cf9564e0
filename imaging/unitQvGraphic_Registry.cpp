// The extension-to-class registry.
#include "imaging/unitQvGraphic_Registry.h"

#include <vector>

#include "vcl/SysUtils.h"

namespace unitQvGraphic {

namespace {

// Maps file extensions to image classes through one list that is created on first need, searched
// from the front, and gone after FreeGraphicRegistry, when lookups give an empty class.
struct TRegistryRow {
  std::string Key;  // extension without the dot, upper case
  vcl::TGraphicClass GraphicClass;
};

std::vector<TRegistryRow>* gRegistry = nullptr;  // from start-up (or the first row) to unload

}  // namespace

void CreateGraphicRegistry() {
  if (!gRegistry) gRegistry = new std::vector<TRegistryRow>;
}

void FreeGraphicRegistry() {
  delete gRegistry;
  gRegistry = nullptr;
}

void RegisterDibGraphic(const std::string& Ext, const std::string& Description, vcl::TGraphicClass GraphicClass) {
  CreateGraphicRegistry();
  gRegistry->push_back({vcl::UpperCase(Ext), GraphicClass});
}

vcl::TGraphicClass gfCreateClass(const std::string& FileName) {
  std::string ext = vcl::UpperCase(vcl::ExtractFileExt(FileName));
  // A bare "tif" becomes ".tif", so removing the first character below works for both forms and
  // leaves "tif", which matches the key "TIF".
  if (ext.empty()) ext = "." + FileName;
  ext.erase(0, 1);
  if (!gRegistry) return {};
  for (const TRegistryRow& row : *gRegistry)
    if (vcl::SameText(row.Key, ext)) return row.GraphicClass;
  return {};
}

}  // namespace unitQvGraphic
