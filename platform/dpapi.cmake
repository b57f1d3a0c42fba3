# The data-protection stand-in (platform/dpapi) and the volume names
# (platform/host) use OpenSSL's EVP interface.
target_link_libraries(platform PUBLIC OpenSSL::Crypto)
