/*
 * Fills the module's own element copy, which the already bound accessor then reads.
 */
#include "core/module.h"

namespace Halvern::Streamer {

Module::Module(const Torvex::XML::Element& element)
    : config_accessor(config), id(element.has_attr("id") ? element.get_attr("id", "") : element.name) {
  element.copy_to(config);
}

}  // namespace Halvern::Streamer
