// The application context: everything compiled into the executable from
// which the application is built. Built once at start-up, never changed.
#pragma once

#include "asset_table.h"
#include "default_icon.h"
#include "manifest.h"
#include "package_info.h"

namespace qz {

struct AppContext {
  Manifest manifest = kManifest;
  PackageInfo package_info;
  RgbaImage default_window_icon;
  AssetTable assets;
};

// Assembles the context from the compiled-in constants.
AppContext MakeAppContext(AssetTable assets);

}  // namespace qz
