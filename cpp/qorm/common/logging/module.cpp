// qorm.common.logging: customizable logging functions.  Import steps.
// Placeholder: the real steps follow.
#include "qorm/common/logging/logging.hpp"

namespace {

int exec_module(PyObject* m) {
    using namespace qorm::logging;
    if (register_native_entries(m) < 0 || create_config_type(m) < 0) return -1;
    return 0;
}

}  // namespace

QORM_MODULE(logging, "Customizable logging functions", exec_module)
