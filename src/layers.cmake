# The layers of the source tree: for every folder under src/, the folders it
# may include from and link against (besides itself). The build links by this
# table and the layering check (tests/layering.cmake) enforces it on includes.
# A folder missing here has no library and fails the configuration.
set(QV_LAYERS core platform net upload capabilities host storage services virt snmp packages agent)

set(QV_LAYER_DEPS_core "")
set(QV_LAYER_DEPS_platform core)
set(QV_LAYER_DEPS_net core)
set(QV_LAYER_DEPS_upload core net)
set(QV_LAYER_DEPS_capabilities core platform)
set(QV_LAYER_DEPS_host core platform net)
set(QV_LAYER_DEPS_storage core platform)
set(QV_LAYER_DEPS_services core platform net)
set(QV_LAYER_DEPS_virt core platform net)
set(QV_LAYER_DEPS_snmp core platform net)
set(QV_LAYER_DEPS_packages core platform net)
set(QV_LAYER_DEPS_agent core platform net upload capabilities host storage services virt snmp packages)
