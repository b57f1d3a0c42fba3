// The boot configuration classes of root\WMI over the store model of
// platform/bcd (the one bcdedit uses):
//
//   BcdStore   FilePath (key). Static OpenStore(File) -> Store; on a store
//              OpenObject(Id) -> Object, CopyObject(SourceStoreFile,
//              SourceId, Flags) -> Object, DeleteObject(Id).
//   BcdObject  Id, StoreFilePath (keys), Type (uint32). GetElement(Type) ->
//              Element; SetIntegerElement(Type, Integer),
//              SetBooleanElement(Type, Boolean), SetStringElement(Type,
//              String), SetObjectElement(Type, Id), SetObjectListElement(Type,
//              Ids), SetDeviceElement(Type, DeviceType, AdditionalOptions),
//              SetPartitionDeviceElement(Type, DeviceType, AdditionalOptions,
//              Path), DeleteElement(Type).
//   Bcd*Element  the element GetElement answers, by the type's format:
//              BcdStringElement String, BcdObjectElement Id,
//              BcdObjectListElement Ids, BcdIntegerElement Integer,
//              BcdBooleanElement Boolean, BcdDeviceElement.
//
// "Type" and "Integer" are signed 32-bit integers, as callers send them.
// Every method answers a boolean "ReturnValue": false when the store, the
// object or the element is not there, or the value does not fit the
// element's format. Each call loads the store file, changes it and writes
// it back before it returns. An empty file name is the machine's own store.
#pragma once

namespace platform::wmi {

class repository;

void install_bcd_classes(repository& repo, bool providers);

}  // namespace platform::wmi
