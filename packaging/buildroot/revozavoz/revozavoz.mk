################################################################################
#
# revozavoz
#
################################################################################

REVOZAVOZ_VERSION = 1.0.0
# Point REVOZAVOZ_SITE at your mirror of the repository.
REVOZAVOZ_SITE = https://git.example.org/revozavoz.git
REVOZAVOZ_SITE_METHOD = git
# The project has not chosen a licence yet.
REVOZAVOZ_LICENSE = PROPRIETARY
REVOZAVOZ_INSTALL_STAGING = YES

REVOZAVOZ_CONF_OPTS = \
	-DBUILD_TESTING=OFF \
	-DREVOZAVOZ_BUILD_BENCHMARKS=OFF \
	-DREVOZAVOZ_WERROR=OFF

ifeq ($(BR2_PACKAGE_REVOZAVOZ_TOOLS),y)
REVOZAVOZ_CONF_OPTS += -DREVOZAVOZ_BUILD_TOOLS=ON
REVOZAVOZ_DEPENDENCIES += cli11 json-for-modern-cpp
else
REVOZAVOZ_CONF_OPTS += -DREVOZAVOZ_BUILD_TOOLS=OFF
endif

# The library as the system links: shared, static, or both.
ifeq ($(BR2_STATIC_LIBS),y)
REVOZAVOZ_CONF_OPTS += -DREVOZAVOZ_BUILD_SHARED=OFF -DREVOZAVOZ_BUILD_STATIC=ON
else ifeq ($(BR2_SHARED_STATIC_LIBS),y)
REVOZAVOZ_CONF_OPTS += -DREVOZAVOZ_BUILD_SHARED=ON -DREVOZAVOZ_BUILD_STATIC=ON
else
REVOZAVOZ_CONF_OPTS += -DREVOZAVOZ_BUILD_SHARED=ON -DREVOZAVOZ_BUILD_STATIC=OFF
endif

$(eval $(cmake-package))
