// vonu-dozi: logging first, then the application.
#include <string>
#include <vector>

#include "app/src/lib.hpp"
#include "common/log.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  vonu_dozi_log::install(vonu_dozi_app::log_sink_for(args));
  return vonu_dozi_app::run(args);
}
