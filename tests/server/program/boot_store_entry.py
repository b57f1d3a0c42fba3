#!/usr/bin/python3
"""Where a boot store's default entry starts Windows, read with hivexget and
decoded here, independently of the C++ code.

boot_store_entry.py STORE
Prints one line per device element of the default entry (11000001, the
application's device; 21000001, the system's device):
  <element> mbr <disk signature, 8 hex digits> <partition offset in bytes>
  <element> gpt <partition GUID> <disk GUID>
"""
import subprocess
import sys
import uuid

MANAGER = "{9dea862c-5cdd-4e70-acc1-f32b344d4795}"


def value(store, key):
    return subprocess.run(["hivexget", store, key, "Element"], check=True, capture_output=True).stdout


def main(store):
    default = value(store, "\\Objects\\%s\\Elements\\23000003" % MANAGER).decode().strip()
    for element in ("11000001", "21000001"):
        data = value(store, "\\Objects\\%s\\Elements\\%s" % (default, element))
        if len(data) < 88 or data[16] != 6:
            print(element, "other", data.hex())
        elif data[52] == 1:
            print(element, "mbr", "%08x" % int.from_bytes(data[56:60], "little"),
                  int.from_bytes(data[32:40], "little"))
        else:
            print(element, "gpt", uuid.UUID(bytes_le=bytes(data[32:48])), uuid.UUID(bytes_le=bytes(data[56:72])))


if __name__ == "__main__":
    main(sys.argv[1])
