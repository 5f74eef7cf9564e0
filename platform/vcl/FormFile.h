// Text form files: the published properties of a component and of the components it owns,
// written and read in the class library's text form format:
//
//   object Form1: TDemoForm
//     Interval = 50
//     Caption = 'It''s'#13#10'done'
//     Settings.BaudRate = br9600        <- a property of an owned sub-object
//     Options = [opFirst, opThird]
//     Ratio = 1.5
//     LinkedTo = Phone1                 <- a component reference, resolved after the whole form
//     object Phone1: QvPhone
//       ...
//     end
//   end
//
// Every published property is written in table order unless its stored flag says no; a value
// that is not written is still read. Reading sets csLoading and csReading, creates the owned
// components the file names by class (RegisterClass / RegisterComponents), sets the properties
// in file order, resolves the references and then calls Loaded on each component read.
#pragma once

#include <string>

#include "vcl/Classes.h"

namespace vcl {

// The root and the named components it owns (an unnamed one is its owner's internal part and
// is left out). EWriteError when a value cannot be written faithfully:
// a reference to a component outside the form or without a name, an enumeration or set value
// without a name.
std::string WriteComponentToText(TComponent& root);

// Reads a form into root, whose class must be the one the file names. Components of the file
// that root already owns under the same name and class are reused; others are created, owned by
// root. Malformed input (syntax, unknown class, unknown property, bad value, unresolved
// reference) raises EReadError "Line N: ..." and frees the components this read created.
void ReadComponentFromText(const std::string& text, TComponent& root);

// The same through a file. EFCreateError / EFOpenError when the file cannot be made or opened.
void SaveComponentToFile(const std::string& fileName, TComponent& root);
void LoadComponentFromFile(const std::string& fileName, TComponent& root);

}  // namespace vcl
