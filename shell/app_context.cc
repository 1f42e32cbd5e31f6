#include "app_context.h"

namespace qz {

AppContext MakeAppContext(AssetTable assets) {
  return AppContext{
      .package_info = MakePackageInfo(),
      .default_window_icon = DefaultWindowIcon(),
      .assets = assets,
  };
}

}  // namespace qz
