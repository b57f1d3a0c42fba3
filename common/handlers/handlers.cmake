# The host calls build disk identities for the inventory.
target_link_libraries(common PUBLIC common_disk)
