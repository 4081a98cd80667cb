/*
 * Each accessor keeps its registry in a function-local static, so initialisation is thread-safe
 * and later calls return the same object.
 */
#include "media/registries.h"

namespace Halvern::Streamer {

Torvex::Init::Registry<Input, Torvex::XML::Element&>& input_registry() {
  static Torvex::Init::Registry<Input, Torvex::XML::Element&> inputs;
  return inputs;
}

Torvex::Init::Registry<Output, Torvex::XML::Element&>& output_registry() {
  static Torvex::Init::Registry<Output, Torvex::XML::Element&> outputs;
  return outputs;
}

}  // namespace Halvern::Streamer
