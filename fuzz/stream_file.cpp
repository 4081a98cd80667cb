// The permanent controller reading one stream file of the input's bytes:
// a reload starts what it lists, a second reload of the same file changes
// nothing, and a reload after the file is emptied leaves no stream running.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include "control/fake_stream_access.h"
#include "control/permanent_controller.h"
#include "core/asset_info.h"
#include "core/playlist.h"
#include "foundation/xml/parser.h"
#include "support/scratch.h"

namespace {

using namespace Halvern::Streamer;

std::unique_ptr<Torvex::XML::Element> controller_config() {
  const std::string streams = Fuzz::scratch_dir() + "/streams";
  std::filesystem::create_directory(streams);
  std::ostringstream errors;
  Torvex::XML::Parser parser(errors, Torvex::XML::Parser::FLAG_OPTIMISE);
  parser.read_from("<permanent id='p'><search directory='" + streams + "' pattern='*.xml'/></permanent>");
  return std::unique_ptr<Torvex::XML::Element>(parser.detach_root());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::unique_ptr<Torvex::XML::Element> config = controller_config();
  ControlTest::FakeStreamAccess access;
  AssetInfo asset;
  asset.variants.emplace_back();
  access.assets["a"] = asset;
  PermanentController controller(*config, access);

  Fuzz::write_scratch("streams/s.xml", Fuzz::bytes_of(data, size));
  controller.reload();
  controller.tick();
  const auto first = controller.get_streams();
  // Each stream the controller keeps is one that runs.
  for (const auto& [id, stream] : first)
    if (!access.running(stream.stream_id)) std::abort();
  controller.reload();
  if (controller.get_streams().size() != first.size()) std::abort();

  Fuzz::write_scratch("streams/s.xml", "<streams/>");
  controller.reload();
  if (!controller.get_streams().empty() || !access.streams.empty()) std::abort();
  return 0;
}
