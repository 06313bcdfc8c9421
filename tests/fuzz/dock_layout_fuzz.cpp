// The dock's readers of the page's values: the layout request and the stored placement. Any JSON
// is read or refused with a reason; what is read lays the dock out on any plausible work area
// without overflow, and a placement written reads back the same.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "dock/geometry.h"
#include "fuzz/same_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  dock::DockRect work{in.ConsumeIntegralInRange(-20000, 20000), in.ConsumeIntegralInRange(-20000, 20000),
                      in.ConsumeIntegralInRange(0, 20000), in.ConsumeIntegralInRange(0, 20000)};
  const double scale =
      in.ConsumeBool() ? in.ConsumeFloatingPoint<double>() : in.ConsumeFloatingPointInRange(0.5, 4.0);
  const auto placement_json = dock::Json::parse(in.ConsumeRandomLengthString(512), nullptr, false);
  const auto request_json = dock::Json::parse(in.ConsumeRemainingBytesAsString(), nullptr, false);

  dock::Placement placement = dock::default_placement();
  if (!placement_json.is_discarded()) {
    auto read = dock::read_placement(placement_json);
    fuzz::expect(read.ok() || !read.error().empty(), "a placement refused without a reason");
    if (read) {
      placement = *read;
      auto again = dock::read_placement(dock::placement_to_json(placement));
      fuzz::expect(again.ok() && *again == placement, "a placement does not write and read back");
    }
  }
  if (request_json.is_discarded()) return 0;
  auto request = dock::read_layout_request(request_json);
  if (!request) {
    fuzz::expect(!request.error().empty(), "a layout request refused without a reason");
    return 0;
  }
  const auto metrics = dock::dock_metrics(scale);
  const auto frame = dock::placement_geometry(work, placement, *request, metrics);
  (void)dock::frame_to_json(frame);
  const auto rail = dock::rail_on_screen(frame);
  (void)dock::nearest_edge(rail, work);
  auto dropped = dock::drop_placement(rail, work, placement, frame, metrics);
  auto again = dock::read_placement(dock::placement_to_json(dropped));
  fuzz::expect(again.ok() && *again == dropped, "a dropped placement does not write and read back");
  return 0;
}
