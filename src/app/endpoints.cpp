#include "app/endpoints.h"

#include "fx/fx.h"

namespace app {

Endpoints production_endpoints() {
  Endpoints e;
  e.fx = fx::default_service().base_url;
  return e;
}

}  // namespace app
