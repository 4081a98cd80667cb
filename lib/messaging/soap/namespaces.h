#pragma once

// The namespace URIs of the SOAP and WSDL standards. Plain character
// constants, so that static initialisers elsewhere may use them.

namespace Torvex::SOAP {

inline constexpr const char* ENVELOPE_11 = "http://schemas.xmlsoap.org/soap/envelope/";
inline constexpr const char* ENVELOPE_12 = "http://www.w3.org/2003/05/soap-envelope";
inline constexpr const char* ENCODING_11 = "http://schemas.xmlsoap.org/soap/encoding/";

inline constexpr const char* ROLE_NONE_URI = "http://www.w3.org/2003/05/soap-envelope/role/none";
inline constexpr const char* ROLE_NEXT_URI = "http://www.w3.org/2003/05/soap-envelope/role/next";
inline constexpr const char* ROLE_ULTIMATE_RECEIVER_URI =
    "http://www.w3.org/2003/05/soap-envelope/role/ultimateReceiver";

inline constexpr const char* WSDL_11 = "http://schemas.xmlsoap.org/wsdl/";
inline constexpr const char* WSDL_11_SOAP = "http://schemas.xmlsoap.org/wsdl/soap/";
inline constexpr const char* XML_SCHEMA = "http://www.w3.org/2001/XMLSchema";
inline constexpr const char* XML_SCHEMA_INSTANCE = "http://www.w3.org/2001/XMLSchema-instance";

// The namespace bound to the prefix "xml" by the XML Namespaces recommendation.
inline constexpr const char* XML_NAMESPACE = "http://www.w3.org/XML/1998/namespace";

}  // namespace Torvex::SOAP
