#include "schemas.hpp"

HV_MODULE(schemas) {
    // imports, in the order the module binds them (to be completed)
    schemas::define_second_family(m);
    schemas::define_revisionable(m);
    schemas::define_extensions(m);
    schemas::define_data_schemas(m);
    schemas::define_signature(m);
    schemas::define_io_samples(m);
    schemas::define_registry_info(m);
}
