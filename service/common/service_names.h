// The names of the product's two services in the service control manager.
#pragma once

namespace qvsky::service {

// The service program.
inline constexpr char kAgentServiceName[] = "QVSkyAPI";
// The filter driver.
inline constexpr char kDriverServiceName[] = "QVWarden";

}  // namespace qvsky::service
