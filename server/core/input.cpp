/*
 * Builds an input's filters from its configuration and supplies refusals for the optional
 * operations a derived input may lack.
 */
#include "core/input.h"

#include "core/input_filter.h"
#include "core/registry_lookup.h"
#include "foundation/log/stream.h"

namespace Halvern::Streamer {

Input::FilterRegistry Input::filter_registry;

Input::Input(Torvex::XML::Element& element) : Module(element) {
  Torvex::Log::Detail detail;
  detail << "Creating " << element.name << " input" << std::endl;
  for (auto* child : child_elements(element.get_child("filters"))) {
    // A child that yields no filter is skipped, so filter() needs no null check.
    if (std::unique_ptr<InputFilter> f = create_from_registry(filter_registry, *child))
      input_filters.push_back(std::move(f));
  }
}

// Defined here because deleting the filters needs InputFilter complete.
Input::~Input() = default;

bool Input::set_end(double&) { return false; }

bool Input::seek(double&, std::uint64_t&) { return false; }

bool Input::start_trick_mode(int) { return false; }

void Input::filter(ReadBuffer& buffer) {
  for (const auto& f : input_filters) f->filter(buffer);
}

}  // namespace Halvern::Streamer
