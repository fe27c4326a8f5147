'''A GeoClue2 service for tests, loaded as a python3-dbusmock template.

Parameters: "level" (the manager's available accuracy, 8 by default),
"start" ("locate" sends a position, "deny" refuses, "silent" never answers)
and "lat"/"lon" of the position.
'''
import dbus

BUS_NAME = 'org.freedesktop.GeoClue2'
MAIN_OBJ = '/org/freedesktop/GeoClue2/Manager'
MAIN_IFACE = 'org.freedesktop.GeoClue2.Manager'
SYSTEM_BUS = True

CLIENT = '/org/freedesktop/GeoClue2/Client/1'
CLIENT_IFACE = 'org.freedesktop.GeoClue2.Client'
LOCATION = CLIENT + '/Location/1'


def load(mock, parameters):
    mock.AddProperties(MAIN_IFACE, {'AvailableAccuracyLevel': dbus.UInt32(parameters.get('level', 8)),
                                    'InUse': False})
    mock.AddMethod(MAIN_IFACE, 'GetClient', '', 'o', 'ret = dbus.ObjectPath("%s")' % CLIENT)
    start = parameters.get('start', 'locate')
    if start == 'deny':
        code = 'raise dbus.exceptions.DBusException("denied", name="org.freedesktop.DBus.Error.AccessDenied")'
    elif start == 'silent':
        code = ''
    else:
        code = ('self.EmitSignal("%s", "LocationUpdated", "oo", [dbus.ObjectPath("/"), dbus.ObjectPath("%s")])'
                % (CLIENT_IFACE, LOCATION))
    mock.AddObject(CLIENT, CLIENT_IFACE,
                   {'DesktopId': '', 'RequestedAccuracyLevel': dbus.UInt32(0), 'Active': False,
                    'Location': dbus.ObjectPath('/')},
                   [('Start', '', '', code), ('Stop', '', '', '')])
    mock.AddObject(LOCATION, 'org.freedesktop.GeoClue2.Location',
                   {'Latitude': dbus.Double(parameters.get('lat', 52.52)),
                    'Longitude': dbus.Double(parameters.get('lon', 13.405)),
                    'Accuracy': dbus.Double(25.0)}, [])
