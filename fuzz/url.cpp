// URLs and request targets: splitting, the query and fragment, decoding and
// the asset-id safety check that guards directory lookups.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/misc/property_list.h"
#include "foundation/xml/element.h"
#include "net/web/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const Torvex::Web::URL url(text);
  Torvex::XML::Element parts("url");
  if (url.split(parts)) {
    // The split form builds a URL back.
    Torvex::Web::URL rebuilt(parts);
    Torvex::XML::Element again("url");
    rebuilt.split(again);
  }
  url.get_path();
  url.get_fragment();
  Torvex::Misc::PropertyList query;
  url.get_query(query);
  for (bool plus : {false, true}) {
    const std::string decoded = Torvex::Web::URL::decode(text, plus);
    Torvex::Web::URL::is_safe_id(decoded);
    // What encode makes decodes to what it was given.
    if (Torvex::Web::URL::decode(Torvex::Web::URL::encode(text, plus), plus) != text) std::abort();
    Torvex::Misc::PropertyList props;
    Torvex::Web::URL::decode_query(text, props, plus);
    Torvex::Web::URL::encode_query(props, plus);
  }
  return 0;
}
