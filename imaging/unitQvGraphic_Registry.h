// The extension-to-class registry of the image classes: rows of (extension, image class), in
// the order added, looked up by a file name's extension.
#pragma once

#include <string>

#include "vcl/Graphics.h"

namespace unitQvGraphic {

// Appends the row (upper-case Ext, GraphicClass); Description is not stored, and an extension
// already entered gets another row. The registry is created here when it does not exist yet.
void RegisterDibGraphic(const std::string& Ext, const std::string& Description, vcl::TGraphicClass GraphicClass);

// The class of the first row whose key equals the file name's extension (from the last dot of
// the last path component, compared without regard to case); a name without an extension is
// itself the key, so a bare "tif" finds the TIFF class. An empty class when no row matches;
// never raises.
vcl::TGraphicClass gfCreateClass(const std::string& FileName);

// Creates the empty registry when it does not exist (start-up), and frees it with its rows
// (unload). Freeing an absent registry does nothing.
void CreateGraphicRegistry();
void FreeGraphicRegistry();

}  // namespace unitQvGraphic
