// ConfigLoader: the context-schema validator as a class with one static method.
#include "binding/bind.hpp"
#include "config/schema.hpp"

#include <array>
#include <string>
#include <tuple>

namespace zelvo::py {

namespace {

// ConfigLoader has no instances; the record only names the class for its argument errors.
struct ConfigLoaderRecord {
    static constexpr ClassId class_id = ClassId::ConfigLoader;
};

// A validator: the records read are dropped, and only a problem is reported.
void load_from_string(std::string content) {
    try {
        config::read_config(content);
    } catch (const config::ConfigError& error) {
        raise(exc::SchemaViolationError, std::string("Config Error: ") + error.what());
    }
}

constinit MethodEntry methods[] = {
    static_method<ConfigLoaderRecord, "load_from_string", "(content)", &load_from_string>(),
    {},
};

}  // namespace

const ClassRecord config_loader_class =
    class_record<ConfigLoaderRecord>({.name = "ConfigLoader", .module = "zelvo_core", .methods = methods});

}  // namespace zelvo::py
