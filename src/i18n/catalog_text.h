#pragma once
// The two catalogs as the JSON text compiled into the program.
namespace i18n {
extern const char* const kEnglishCatalogText;
extern const char* const kChineseCatalogText;
}  // namespace i18n
