<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="es">
<context>
    <name>CommandLineParser</name>
    <message>
        <source>Enable experimental features</source>
        <translation>Activar las funciones experimentales</translation>
    </message>
    <message>
        <source>Dialog - type</source>
        <translation>Diálogo - tipo</translation>
    </message>
    <message>
        <source>Dialog - caption</source>
        <translation>Diálogo - título</translation>
    </message>
    <message>
        <source>Dialog - window ID</source>
        <translation>Diálogo - ID de la ventana</translation>
    </message>
    <message>
        <source>Dialog - message</source>
        <translation>Diálogo - mensaje</translation>
    </message>
    <message>
        <source>Dialog - Proxy mode is used (ignored)</source>
        <translation>Diálogo - se usa el modo proxy (se ignora)</translation>
    </message>
    <message>
        <source>Dialog - nagent&apos;s PID</source>
        <translation>Diálogo - PID del nxagent</translation>
    </message>
    <message>
        <source>Dialog - X11 display</source>
        <translation>Diálogo - pantalla X11</translation>
    </message>
</context>
<context>
    <name>ConnectionStatistics</name>
    <message>
        <source>Bandwidth usage</source>
        <translation>Uso del ancho de banda</translation>
    </message>
    <message>
        <source>Bandwidth usage — %1</source>
        <translation>Uso del ancho de banda — %1</translation>
    </message>
</context>
<context>
    <name>ConnectionStatisticsChart</name>
    <message>
        <source>Bandwidth usage</source>
        <translation>Uso del ancho de banda</translation>
    </message>
    <message>
        <source>Download</source>
        <translation>Descarga</translation>
    </message>
    <message>
        <source>Upload</source>
        <translation>Subida</translation>
    </message>
    <message>
        <source>Time</source>
        <translation>Tiempo</translation>
    </message>
    <message>
        <source>KiB/s</source>
        <translation>KiB/s</translation>
    </message>
</context>
<context>
    <name>HelpText</name>
    <message>
        <source>Show/hide the Settings tab in the main window. Default is true.</source>
        <translation>Muestra u oculta la pestaña de configuración de la ventana principal. Por omisión es true.</translation>
    </message>
    <message>
        <source>Show/hide the Version tab in the main window. Default is true.</source>
        <translation>Muestra u oculta la pestaña de versión de la ventana principal. Por omisión es true.</translation>
    </message>
    <message>
        <source>Show/hide the Remember Password checkbox. Default is true.</source>
        <translation>Muestra u oculta la casilla «Recordar contraseña». Por omisión es true.</translation>
    </message>
    <message>
        <source>Show/hide the Restart Session button. Default is true.</source>
        <translation>Muestra u oculta el botón «Reiniciar sesión». Por omisión es true.</translation>
    </message>
    <message>
        <source>Remember the user&apos;s password between sessions (stored base64-encoded, not encrypted). Default is false.</source>
        <translation>Recuerda la contraseña del usuario entre sesiones (se guarda codificada en base64, sin cifrar). Por omisión es false.</translation>
    </message>
    <message>
        <source>Enable USB device redirection by default. Default is false.</source>
        <translation>Activa por omisión la redirección de dispositivos USB. Por omisión es false.</translation>
    </message>
    <message>
        <source>ZEL_Client - ZEL Client

SYNOPSIS:

  # Open the main window
  ZEL_Client

  # Open the main window with the connection settings filled in
  ZEL_Client --host broker.example.com --username alice --password &apos;S3cret!&apos;

  # Connect to a virtual machine described by a URI, without a window
  ZEL_Client zelclient://&lt;username&gt;:&lt;password&gt;@&lt;host&gt;:&lt;port&gt;/

</source>
        <translation>ZEL_Client - Cliente ZEL

SINOPSIS:

  # Abrir la ventana principal
  ZEL_Client

  # Abrir la ventana principal con los datos de conexión ya rellenados
  ZEL_Client --host broker.example.com --username alice --password &apos;S3cret!&apos;

  # Conectarse sin ventana a una máquina virtual descrita por un URI
  ZEL_Client zelclient://&lt;usuario&gt;:&lt;contraseña&gt;@&lt;servidor&gt;:&lt;puerto&gt;/

</translation>
    </message>
    <message>
        <source>DESCRIPTION:

  ZEL_Client is a Qt-based client for ZEL virtual desktop infrastructure.

  Parameter priority (highest wins):
    - .ini file
    - Environment variables
    - zelclient:// URI (if used as the only argument)
    - Command line options (if not using zelclient:// URI)

</source>
        <translation>DESCRIPCIÓN:

  ZEL_Client es un cliente basado en Qt para la infraestructura de escritorios virtuales ZEL.

  Prioridad de los parámetros (prevalece la más alta):
    - archivo .ini
    - variables de entorno
    - URI zelclient:// (si es el único argumento)
    - opciones de la línea de órdenes (si no se usa un URI zelclient://)

</translation>
    </message>
    <message>
        <source>  INI file location: %1
</source>
        <translation>  Ubicación del archivo INI: %1
</translation>
    </message>
    <message>
        <source>  Log file location: %1
</source>
        <translation>  Ubicación del archivo de registro: %1
</translation>
    </message>
    <message>
        <source>(not set)</source>
        <translation>(no definida)</translation>
    </message>
    <message>
        <source>
  Each parameter can be set in the .ini file, as an environment variable, as a command line option, or in a zelclient:// URI.

EXAMPLES:

  # Take the password from the environment and open the main window
  export ZEL_PASSWORD=&apos;S3cret!&apos;
  ZEL_Client

  # Host and user name on the command line
  ZEL_Client --host broker.example.com --username alice

  # Everything in one URI
  ZEL_Client &apos;zelclient://alice:S3cret!@broker.example.com:8443/?vm_id=10000&amp;vm_protocol=nx&apos;

  # The same settings in the .ini file
  [Connection]
  host=broker.example.com
  port=8443
  username=alice
  vm_protocol=nx
  geometry=1280x800

  # List the user&apos;s VMs
  ZEL_Client --list-vms --host broker.example.com --username alice --password &apos;S3cret!&apos;
  [{&quot;blocked&quot;:false,&quot;id&quot;:10000,&quot;is_application&quot;:0,&quot;name&quot;:&quot;lxc_linux&quot;,&quot;protocol&quot;:&quot;nx&quot;,&quot;state&quot;:&quot;running&quot;}]

  # Create an authentication token
  ZEL_Client --create-auth-token --host broker.example.com --username alice --password &apos;S3cret!&apos;
  {&quot;auth_params_id&quot;:3,&quot;auth_token&quot;:&quot;f4c1d2e3a4b5968778695a4b3c2d1e0f&quot;}

  # Connect to a VM with a token given in a URI
  ZEL_Client &apos;zelclient://broker.example.com/?token=f4c1d2e3a4b5968778695a4b3c2d1e0f&amp;vm_id=10000&amp;vm_protocol=nx&apos;

  # Authenticate with a token, accepting and saving the broker&apos;s self-signed certificate
  ZEL_Client --authenticate-user --host broker.example.com --token f4c1d2e3a4b5968778695a4b3c2d1e0f --ssl-save-cert
  SSL errors occurred, auto-accepting due to --ssl-no-cert-check or --ssl-save-cert:
    The certificate is self-signed, and untrusted
  Saved server certificate to .ini file under [SSL] AcceptedCertificates.
  {&quot;login&quot;:&quot;alice&quot;}

  # Check that the broker is alive
  ZEL_Client --ping --host broker.example.com
  I am alive!

  # Connect to a VM over RDP
  ZEL_Client --connect-to-vm --host broker.example.com --username alice --password &apos;S3cret!&apos; --vm-id 10000 --vm-protocol rdp

  # Connect to a VM over NX
  ZEL_Client --connect-to-vm --host broker.example.com --username alice --password &apos;S3cret!&apos; --vm-id 10000 --vm-protocol nx

  # Share two folders: on the command line, in a URI, in the environment
  ZEL_Client --shared-folders /home/alice/Documents --shared-folders /home/alice/Music
  ZEL_Client &apos;zelclient://alice:S3cret!@broker.example.com/?vm_id=10000&amp;shared_folders=/home/alice/Documents&amp;shared_folders=/home/alice/Music&apos;
  ZEL_SHARED_FOLDERS=/home/alice/Documents:/home/alice/Music ZEL_Client

  # Share USB devices (vvvv:pppp[@serial]): repeated, as a comma list, in a URI, in the environment
  ZEL_Client --shared-usb-devices 047f:c056 --shared-usb-devices 27c6:633c@UID123
  ZEL_Client --shared-usb-devices 047f:c056,27c6:633c
  ZEL_Client &apos;zelclient://alice:S3cret!@broker.example.com/?vm_id=10000&amp;shared_usb_devices=047f:c056&amp;shared_usb_devices=27c6:633c&apos;
  ZEL_SHARED_USB_DEVICES=&apos;047f:c056; 27c6:633c&apos; ZEL_Client

  # Share USB devices by their sysfs bus IDs
  ZEL_Client --shared-usb-busids &apos;3-6.1.3.1 2-4.4.3&apos;
  ZEL_SHARED_USB_BUSIDS=&apos;3-6.1.3.1;2-4.4.3&apos; ZEL_Client

</source>
        <translation>
  Cada parámetro puede indicarse en el archivo .ini, como variable de entorno, como opción de la línea de órdenes o en un URI zelclient://.

EJEMPLOS:

  # Tomar la contraseña del entorno y abrir la ventana principal
  export ZEL_PASSWORD=&apos;S3cret!&apos;
  ZEL_Client

  # Servidor y nombre de usuario en la línea de órdenes
  ZEL_Client --host broker.example.com --username alice

  # Todo en un URI
  ZEL_Client &apos;zelclient://alice:S3cret!@broker.example.com:8443/?vm_id=10000&amp;vm_protocol=nx&apos;

  # Los mismos ajustes en el archivo .ini
  [Connection]
  host=broker.example.com
  port=8443
  username=alice
  vm_protocol=nx
  geometry=1280x800

  # Listar las máquinas virtuales del usuario
  ZEL_Client --list-vms --host broker.example.com --username alice --password &apos;S3cret!&apos;
  [{&quot;blocked&quot;:false,&quot;id&quot;:10000,&quot;is_application&quot;:0,&quot;name&quot;:&quot;lxc_linux&quot;,&quot;protocol&quot;:&quot;nx&quot;,&quot;state&quot;:&quot;running&quot;}]

  # Crear un token de autenticación
  ZEL_Client --create-auth-token --host broker.example.com --username alice --password &apos;S3cret!&apos;
  {&quot;auth_params_id&quot;:3,&quot;auth_token&quot;:&quot;f4c1d2e3a4b5968778695a4b3c2d1e0f&quot;}

  # Conectarse a una máquina virtual con un token dado en un URI
  ZEL_Client &apos;zelclient://broker.example.com/?token=f4c1d2e3a4b5968778695a4b3c2d1e0f&amp;vm_id=10000&amp;vm_protocol=nx&apos;

  # Autenticarse con un token, aceptando y guardando el certificado autofirmado del broker
  ZEL_Client --authenticate-user --host broker.example.com --token f4c1d2e3a4b5968778695a4b3c2d1e0f --ssl-save-cert
  SSL errors occurred, auto-accepting due to --ssl-no-cert-check or --ssl-save-cert:
    The certificate is self-signed, and untrusted
  Saved server certificate to .ini file under [SSL] AcceptedCertificates.
  {&quot;login&quot;:&quot;alice&quot;}

  # Comprobar que el broker responde
  ZEL_Client --ping --host broker.example.com
  I am alive!

  # Conectarse a una máquina virtual por RDP
  ZEL_Client --connect-to-vm --host broker.example.com --username alice --password &apos;S3cret!&apos; --vm-id 10000 --vm-protocol rdp

  # Conectarse a una máquina virtual por NX
  ZEL_Client --connect-to-vm --host broker.example.com --username alice --password &apos;S3cret!&apos; --vm-id 10000 --vm-protocol nx

  # Compartir dos carpetas: en la línea de órdenes, en un URI, en el entorno
  ZEL_Client --shared-folders /home/alice/Documents --shared-folders /home/alice/Music
  ZEL_Client &apos;zelclient://alice:S3cret!@broker.example.com/?vm_id=10000&amp;shared_folders=/home/alice/Documents&amp;shared_folders=/home/alice/Music&apos;
  ZEL_SHARED_FOLDERS=/home/alice/Documents:/home/alice/Music ZEL_Client

  # Compartir dispositivos USB (vvvv:pppp[@serie]): repetidos, como lista separada por comas, en un URI, en el entorno
  ZEL_Client --shared-usb-devices 047f:c056 --shared-usb-devices 27c6:633c@UID123
  ZEL_Client --shared-usb-devices 047f:c056,27c6:633c
  ZEL_Client &apos;zelclient://alice:S3cret!@broker.example.com/?vm_id=10000&amp;shared_usb_devices=047f:c056&amp;shared_usb_devices=27c6:633c&apos;
  ZEL_SHARED_USB_DEVICES=&apos;047f:c056; 27c6:633c&apos; ZEL_Client

  # Compartir dispositivos USB por sus ID de bus de sysfs
  ZEL_Client --shared-usb-busids &apos;3-6.1.3.1 2-4.4.3&apos;
  ZEL_SHARED_USB_BUSIDS=&apos;3-6.1.3.1;2-4.4.3&apos; ZEL_Client

</translation>
    </message>
    <message>
        <source>EXIT STATUS

  The exit status is:
    0  if the operation completed successfully
    1  if there was a general error (e.g., invalid parameters, authentication failure, VM not found)
    2  if there was a socket or network error
    3  if the connection was aborted due to SSL certificate errors
    129, 130, 143  if the program was asked to end by SIGHUP, SIGINT (Ctrl+C) or SIGTERM (128 plus the signal&apos;s number); a connection it held is closed first


OPTIONS:

</source>
        <translation>ESTADO DE SALIDA

  El estado de salida es:
    0  si la operación terminó correctamente
    1  si hubo un error general (p. ej., parámetros no válidos, fallo de autenticación, máquina virtual no encontrada)
    2  si hubo un error de socket o de red
    3  si la conexión se interrumpió por errores del certificado SSL
    129, 130, 143  si se pidió al programa que terminara con SIGHUP, SIGINT (Ctrl+C) o SIGTERM (128 más el número de la señal); antes cierra la conexión que tuviera abierta


OPCIONES:

</translation>
    </message>
    <message>
        <source>

OPTIONS SYNTAX

  This is the exact syntax for each options depending if you specify it in the .ini, command line, zelclient uri or environment variable:


</source>
        <translation>

SINTAXIS DE LAS OPCIONES

  Esta es la sintaxis exacta de cada opción según se indique en el .ini, en la línea de órdenes, en un URI zelclient o en una variable de entorno:


</translation>
    </message>
    <message>
        <source>.INI-ONLY SETTINGS (GUI / INTERNAL)

  These settings do not have command-line / environment / URI forms. They live in groups inside the INI file and tune UI / auxiliary behaviour.
</source>
        <translation>.AJUSTES SOLO DEL INI (INTERFAZ / INTERNOS)

  Estos ajustes no tienen forma de línea de órdenes, de entorno ni de URI. Están en grupos dentro del archivo INI y ajustan la interfaz y comportamientos auxiliares.
</translation>
    </message>
    <message>
        <source>
  Group [%1]
</source>
        <translation>
  Grupo [%1]
</translation>
    </message>
    <message>
        <source>    - %1: %2 (group: %3)
</source>
        <translation>    - %1: %2 (grupo: %3)
</translation>
    </message>
</context>
<context>
    <name>KeyringProbe</name>
    <message>
        <source>Default keyring</source>
        <translation>Depósito de claves predeterminado</translation>
    </message>
</context>
<context>
    <name>ListDialog</name>
    <message>
        <source>Select your VM</source>
        <translation>Seleccione su máquina virtual</translation>
    </message>
    <message>
        <source>ID</source>
        <translation>ID</translation>
    </message>
    <message>
        <source>Name</source>
        <translation>Nombre</translation>
    </message>
    <message>
        <source>Protocol</source>
        <translation>Protocolo</translation>
    </message>
    <message>
        <source>Connect</source>
        <translation>Conectar</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Cancelar</translation>
    </message>
    <message>
        <source>Type to search…</source>
        <translation>Escriba para buscar…</translation>
    </message>
    <message>
        <source>State</source>
        <translation>Estado</translation>
    </message>
    <message>
        <source>Machines</source>
        <translation>Máquinas</translation>
    </message>
    <message>
        <source>Search machines</source>
        <translation>Buscar máquinas</translation>
    </message>
    <message>
        <source>Running</source>
        <translation>En marcha</translation>
    </message>
    <message>
        <source>Starting</source>
        <translation>Arrancando</translation>
    </message>
    <message>
        <source>Stopped</source>
        <translation>Detenida</translation>
    </message>
    <message>
        <source>The machine is starting.</source>
        <translation>La máquina está arrancando.</translation>
    </message>
    <message>
        <source>The machine is stopped; connecting starts it.</source>
        <translation>La máquina está detenida; al conectarse, arranca.</translation>
    </message>
</context>
<context>
    <name>MainWindow</name>
    <message>
        <source>ZEL</source>
        <translation>ZEL</translation>
    </message>
    <message>
        <source>Connect</source>
        <translation>Conectar</translation>
    </message>
    <message>
        <source>User name</source>
        <translation>Nombre de usuario</translation>
    </message>
    <message>
        <source>Password</source>
        <translation>Contraseña</translation>
    </message>
    <message>
        <source>Second factor</source>
        <translation>Segundo factor</translation>
    </message>
    <message>
        <source>Remember password</source>
        <translation>Recordar la contraseña</translation>
    </message>
    <message>
        <source>Restart session</source>
        <translation>Reiniciar la sesión</translation>
    </message>
    <message>
        <source>Cancel the connection attempt</source>
        <translation>Cancelar el intento de conexión</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Cancelar</translation>
    </message>
    <message>
        <source>Settings</source>
        <translation>Configuración</translation>
    </message>
    <message>
        <source>Options</source>
        <translation>Opciones</translation>
    </message>
    <message>
        <source>Two factor authentication</source>
        <translation>Autenticación de dos factores</translation>
    </message>
    <message>
        <source>Enable audio</source>
        <translation>Activar el audio</translation>
    </message>
    <message>
        <source>Enable microphone</source>
        <translation>Activar el micrófono</translation>
    </message>
    <message>
        <source>Enable printing</source>
        <translation>Activar la impresión</translation>
    </message>
    <message>
        <source>Full screen</source>
        <translation>Pantalla completa</translation>
    </message>
    <message>
        <source>Show bandwidth graph</source>
        <translation>Mostrar el gráfico de ancho de banda</translation>
    </message>
    <message>
        <source>Connectivity</source>
        <translation>Conectividad</translation>
    </message>
    <message>
        <source>Server</source>
        <translation>Servidor</translation>
    </message>
    <message>
        <source>Connection type</source>
        <translation>Tipo de conexión</translation>
    </message>
    <message>
        <source>Proxy</source>
        <translation>Proxy</translation>
    </message>
    <message>
        <source>http://host:port, socks5://host:port or socks5h://host:port (optionally with user:password@); direct for no proxy; empty for https_proxy and no_proxy of the environment</source>
        <translation>http://host:puerto, socks5://host:puerto o socks5h://host:puerto (opcionalmente con usuario:contraseña@); direct para ningún proxy; vacío para https_proxy y no_proxy del entorno</translation>
    </message>
    <message>
        <source>from the environment</source>
        <translation>del entorno</translation>
    </message>
    <message>
        <source>Shared Folders</source>
        <translation>Carpetas compartidas</translation>
    </message>
    <message>
        <source>Enable shared folders</source>
        <translation>Activar las carpetas compartidas</translation>
    </message>
    <message>
        <source>Add</source>
        <translation>Añadir</translation>
    </message>
    <message>
        <source>Remove</source>
        <translation>Quitar</translation>
    </message>
    <message>
        <source>Environment Variables</source>
        <translation>Variables de entorno</translation>
    </message>
    <message>
        <source>USB</source>
        <translation>USB</translation>
    </message>
    <message>
        <source>Enable USB redirection</source>
        <translation>Activar la redirección USB</translation>
    </message>
    <message>
        <source>Version</source>
        <translation>Versión</translation>
    </message>
    <message>
        <source>Release: (running from source code)
Git commit: N/A
Build: N/A</source>
        <translation>Versión: (ejecutado desde el código fuente)
Commit de Git: N/D
Compilación: N/D</translation>
    </message>
    <message>
        <source>ZEL Client by Telmor</source>
        <translation>ZEL Client de Telmor</translation>
    </message>
    <message>
        <source>The machine is starting; the broker is still preparing it…</source>
        <translation>La máquina se está iniciando; el bróker aún la está preparando…</translation>
    </message>
    <message>
        <source>Connection lost — reconnecting (attempt %1)…</source>
        <translation>Conexión perdida — reconectando (intento %1)…</translation>
    </message>
    <message>
        <source>The connection to the machine was lost.
%1</source>
        <translation>Se perdió la conexión con la máquina.
%1</translation>
    </message>
    <message>
        <source>Modem</source>
        <translation>Módem</translation>
    </message>
    <message>
        <source>ISDN</source>
        <translation>RDSI</translation>
    </message>
    <message>
        <source>ADSL</source>
        <translation>ADSL</translation>
    </message>
    <message>
        <source>WAN</source>
        <translation>WAN</translation>
    </message>
    <message>
        <source>LAN</source>
        <translation>LAN</translation>
    </message>
    <message>
        <source>Local</source>
        <translation>Local</translation>
    </message>
    <message>
        <source>Server is not set.
Please configure a server to connect to.</source>
        <translation>No hay ningún servidor configurado.
Configure un servidor al que conectarse.</translation>
    </message>
    <message>
        <source>Connecting to the broker at %1…</source>
        <translation>Conectando con el bróker en %1…</translation>
    </message>
    <message>
        <source>Logging in as %1…</source>
        <translation>Iniciando sesión como %1…</translation>
    </message>
    <message>
        <source>Choose a machine.</source>
        <translation>Elija una máquina.</translation>
    </message>
    <message>
        <source>Restarting the machine…</source>
        <translation>Reiniciando la máquina…</translation>
    </message>
    <message>
        <source>Connecting to the machine; it may take a while to start…</source>
        <translation>Conectando con la máquina; puede tardar un rato en iniciarse…</translation>
    </message>
    <message>
        <source>Starting the desktop…</source>
        <translation>Iniciando el escritorio…</translation>
    </message>
    <message>
        <source>Bug: no error</source>
        <translation>Fallo interno: ningún error</translation>
    </message>
    <message>
        <source>Authentication error</source>
        <translation>Error de autenticación</translation>
    </message>
    <message>
        <source>Timeout</source>
        <translation>Tiempo de espera agotado</translation>
    </message>
    <message>
        <source>Error when starting the VM</source>
        <translation>Error al iniciar la máquina virtual</translation>
    </message>
    <message>
        <source>Protocol error</source>
        <translation>Error de protocolo</translation>
    </message>
    <message>
        <source>Server blocked</source>
        <translation>Servidor bloqueado</translation>
    </message>
    <message>
        <source>Server error</source>
        <translation>Error del servidor</translation>
    </message>
    <message>
        <source>X Server error</source>
        <translation>Error del servidor X</translation>
    </message>
    <message>
        <source>Backend error</source>
        <translation>Error del programa de escritorio</translation>
    </message>
    <message>
        <source>Internal error</source>
        <translation>Error interno</translation>
    </message>
    <message>
        <source>Failed to connect to ZEL at %1:%2
%3</source>
        <translation>No se pudo conectar con ZEL en %1:%2
%3</translation>
    </message>
    <message>
        <source>The server&apos;s certificate needs your decision.</source>
        <translation>El certificado del servidor necesita su decisión.</translation>
    </message>
    <message>
        <source>Select a folder to share</source>
        <translation>Seleccione una carpeta para compartir</translation>
    </message>
    <message>
        <source>Running from source
</source>
        <translation>Ejecutado desde el código fuente
</translation>
    </message>
    <message>
        <source>ZEL Client %1
</source>
        <translation>ZEL Client %1
</translation>
    </message>
    <message>
        <source>Copyright Telmor. All rights reserved.
</source>
        <translation>Copyright Telmor. Todos los derechos reservados.
</translation>
    </message>
    <message>
        <source>&amp;Server</source>
        <translation>&amp;Servidor</translation>
    </message>
    <message>
        <source>The broker's host name or address, optionally followed by a colon and the port (8443 when none is given)</source>
        <translation>El nombre o la dirección del broker, seguido opcionalmente de dos puntos y el puerto (8443 si no se indica)</translation>
    </message>
    <message>
        <source>Code</source>
        <translation>Código</translation>
    </message>
    <message>
        <source>The one-time code of your second factor, when your account has one; it is never saved</source>
        <translation>El código de un solo uso de su segundo factor, si su cuenta lo tiene; nunca se guarda</translation>
    </message>
    <message>
        <source>Window size</source>
        <translation>Tamaño de la ventana</translation>
    </message>
    <message>
        <source>The size of the desktop's window; Full screen above takes precedence</source>
        <translation>El tamaño de la ventana del escritorio; «Pantalla completa» tiene prioridad</translation>
    </message>
    <message>
        <source>Keyboard layout</source>
        <translation>Distribución del teclado</translation>
    </message>
    <message>
        <source>The layout the machine reads your keys with</source>
        <translation>La distribución con la que la máquina lee sus teclas</translation>
    </message>
    <message>
        <source>Ticked variables are sent with their values from this computer to the broker at each connection, for the machine's session.</source>
        <translation>Las variables marcadas se envían con sus valores de este equipo al broker en cada conexión, para la sesión de la máquina.</translation>
    </message>
    <message>
        <source>Environment variables to send</source>
        <translation>Variables de entorno que se envían</translation>
    </message>
    <message>
        <source>Shared folders</source>
        <translation>Carpetas compartidas</translation>
    </message>
    <message>
        <source>e.g. broker.example.com:8443</source>
        <translation>p. ej. broker.example.com:8443</translation>
    </message>
    <message>
        <source>Default</source>
        <translation>Predeterminado</translation>
    </message>
    <message>
        <source>Automatic</source>
        <translation>Automática</translation>
    </message>
    <message>
        <source>English (US)</source>
        <translation>Inglés (EE. UU.)</translation>
    </message>
    <message>
        <source>English (UK)</source>
        <translation>Inglés (Reino Unido)</translation>
    </message>
    <message>
        <source>German</source>
        <translation>Alemán</translation>
    </message>
    <message>
        <source>French</source>
        <translation>Francés</translation>
    </message>
    <message>
        <source>Spanish</source>
        <translation>Español</translation>
    </message>
    <message>
        <source>Latin American</source>
        <translation>Latinoamericano</translation>
    </message>
    <message>
        <source>Italian</source>
        <translation>Italiano</translation>
    </message>
    <message>
        <source>Portuguese</source>
        <translation>Portugués</translation>
    </message>
    <message>
        <source>Portuguese (Brazil)</source>
        <translation>Portugués (Brasil)</translation>
    </message>
    <message>
        <source>Swiss German</source>
        <translation>Alemán (Suiza)</translation>
    </message>
    <message>
        <source>Belgian</source>
        <translation>Belga</translation>
    </message>
    <message>
        <source>Dutch</source>
        <translation>Neerlandés</translation>
    </message>
    <message>
        <source>Swedish</source>
        <translation>Sueco</translation>
    </message>
    <message>
        <source>Norwegian</source>
        <translation>Noruego</translation>
    </message>
    <message>
        <source>Danish</source>
        <translation>Danés</translation>
    </message>
    <message>
        <source>Finnish</source>
        <translation>Finlandés</translation>
    </message>
    <message>
        <source>Polish</source>
        <translation>Polaco</translation>
    </message>
    <message>
        <source>This account needs a code.
Please type the code of your second factor.</source>
        <translation>Esta cuenta necesita un código.
Escriba el código de su segundo factor.</translation>
    </message>
    <message>
        <source>If your account uses a second factor, type its code in &quot;Code&quot;.</source>
        <translation>Si su cuenta usa un segundo factor, escriba su código en «Código».</translation>
    </message>
    <message>
        <source>required for this account</source>
        <translation>obligatorio para esta cuenta</translation>
    </message>
    <message>
        <source>only if your account uses one</source>
        <translation>solo si su cuenta lo usa</translation>
    </message>
    <message>
        <source>The desktop window could not be switched from here: press Ctrl+Alt+Enter in it.</source>
        <translation>No se ha podido cambiar la ventana del escritorio desde aquí: pulse Ctrl+Alt+Intro en ella.</translation>
    </message>
    <message>
        <source>The machine's windows cannot be switched to full screen from here.</source>
        <translation>Las ventanas de la máquina no se pueden poner a pantalla completa desde aquí.</translation>
    </message>
</context>
<context>
    <name>NXErrorDialog</name>
    <message>
        <source>Suspend</source>
        <translation>Suspender</translation>
    </message>
</context>
<context>
    <name>PasswordStorageNote</name>
    <message>
        <source>Waiting for the keyring…</source>
        <translation>Esperando al depósito de claves…</translation>
    </message>
    <message>
        <source>The password is kept in the desktop&apos;s keychain.</source>
        <translation>La contraseña se guarda en el llavero del escritorio.</translation>
    </message>
    <message>
        <source>The password is kept in the keyring “%1”.</source>
        <translation>La contraseña se guarda en el depósito de claves «%1».</translation>
    </message>
    <message>
        <source>No keychain answered: the password is kept in the settings file, not encrypted. Anyone who can read your files can read it.</source>
        <translation>No respondió ningún llavero: la contraseña se guarda en el archivo de configuración, sin cifrar. Cualquiera que pueda leer sus archivos puede leerla.</translation>
    </message>
    <message>
        <source>the desktop&apos;s keyring</source>
        <translation>el depósito de claves del escritorio</translation>
    </message>
    <message>
        <source>the keyring “%1”</source>
        <translation>el depósito de claves «%1»</translation>
    </message>
    <message>
        <source>The remembered password is in %1, which is locked.</source>
        <translation>La contraseña recordada está en %1, que está bloqueado.</translation>
    </message>
    <message>
        <source>&amp;Unlock</source>
        <translation>&amp;Desbloquear</translation>
    </message>
    <message>
        <source>Not remembered yet: %1 is locked.</source>
        <translation>Aún no se recuerda: %1 está bloqueado.</translation>
    </message>
    <message>
        <source>&amp;Unlock and save</source>
        <translation>&amp;Desbloquear y guardar</translation>
    </message>
    <message>
        <source>Not remembered yet: this desktop has no keyring set up.</source>
        <translation>Aún no se recuerda: este escritorio no tiene ningún depósito de claves configurado.</translation>
    </message>
    <message>
        <source>&amp;Set up a keyring</source>
        <translation>&amp;Configurar un depósito de claves</translation>
    </message>
    <message>
        <source>The password is still kept in the settings file, not encrypted: %1 is locked.</source>
        <translation>La contraseña sigue guardada en el archivo de configuración, sin cifrar: %1 está bloqueado.</translation>
    </message>
    <message>
        <source>The password is still kept in the settings file, not encrypted: this desktop has no keyring set up.</source>
        <translation>La contraseña sigue guardada en el archivo de configuración, sin cifrar: este escritorio no tiene ningún depósito de claves configurado.</translation>
    </message>
</context>
<context>
    <name>QAbstractSocket</name>
    <message>
        <source>Socket operation timed out</source>
        <translation>La operación del socket superó el tiempo de espera</translation>
    </message>
</context>
<context>
    <name>SessionControl</name>
    <message>
        <source>&amp;Full screen</source>
        <translation>Pantalla &amp;completa</translation>
    </message>
    <message>
        <source>ZEL session</source>
        <translation>Sesión de ZEL</translation>
    </message>
    <message>
        <source>%1 — ZEL</source>
        <translation>%1 — ZEL</translation>
    </message>
    <message>
        <source>Connected</source>
        <translation>Conectado</translation>
    </message>
    <message>
        <source>Connected to %1</source>
        <translation>Conectado a %1</translation>
    </message>
    <message>
        <source>&amp;Disconnect</source>
        <translation>&amp;Desconectar</translation>
    </message>
    <message>
        <source>&amp;Show window</source>
        <translation>&amp;Mostrar la ventana</translation>
    </message>
    <message>
        <source>&amp;Bandwidth chart</source>
        <translation>&amp;Gráfico del ancho de banda</translation>
    </message>
    <message>
        <source>The folder %1 could not be shared with the machine.</source>
        <translation>No se pudo compartir la carpeta %1 con la máquina.</translation>
    </message>
    <message>
        <source>The USB device %1 could not be passed to the machine.</source>
        <translation>No se pudo pasar el dispositivo USB %1 a la máquina.</translation>
    </message>
    <message>
        <source>Sound could not be started for this session.</source>
        <translation>No se pudo iniciar el sonido en esta sesión.</translation>
    </message>
</context>
<context>
    <name>SessionEndMessage</name>
    <message>
        <source>the machine</source>
        <translation>la máquina</translation>
    </message>
    <message>
        <source>The desktop of %1 closed unexpectedly: the display program stopped with an error.</source>
        <translation>El escritorio de %1 se cerró de forma inesperada: el programa de visualización se detuvo con un error.</translation>
    </message>
    <message>
        <source>The desktop of %1 could not be shown: the display program stopped with an error.</source>
        <translation>No se pudo mostrar el escritorio de %1: el programa de visualización se detuvo con un error.</translation>
    </message>
    <message>
        <source>%1 is no longer available: the server does not know it any more.
Connect again to choose another machine.</source>
        <translation>%1 ya no está disponible: el servidor ya no la conoce.
Vuelva a conectarse para elegir otra máquina.</translation>
    </message>
    <message>
        <source>The connection to %1 was lost.</source>
        <translation>Se perdió la conexión con %1.</translation>
    </message>
</context>
<context>
    <name>SSLErrorDialog</name>
    <message>
        <source>Certificate problem</source>
        <translation>Problema con el certificado</translation>
    </message>
    <message>
        <source>Problems</source>
        <translation>Problemas</translation>
    </message>
    <message>
        <source>Result of the certificate check</source>
        <translation>Resultado de la comprobación del certificado</translation>
    </message>
    <message>
        <source>Severity</source>
        <translation>Gravedad</translation>
    </message>
    <message>
        <source>Error</source>
        <translation>Error</translation>
    </message>
    <message>
        <source>Recommendations</source>
        <translation>Recomendaciones</translation>
    </message>
    <message>
        <source>Details</source>
        <translation>Detalles</translation>
    </message>
    <message>
        <source>Accept &amp;temporarily</source>
        <translation>Aceptar &amp;temporalmente</translation>
    </message>
    <message>
        <source>Accept &amp;permanently</source>
        <translation>Aceptar &amp;permanentemente</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Cancelar</translation>
    </message>
    <message>
        <source>The server&apos;s identity could not be confirmed. Someone may be reading or changing the connection.
Accept the certificate only if you know that it belongs to this server, for instance when your administrator gave you its fingerprint (see Details). Otherwise cancel.</source>
        <translation>No se pudo confirmar la identidad del servidor. Alguien podría estar leyendo o modificando la conexión.
Acepte el certificado solo si sabe que pertenece a este servidor, por ejemplo porque su administrador le dio su huella digital (vea Detalles). Si no, cancele.</translation>
    </message>
    <message>
        <source>Medium</source>
        <translation>Media</translation>
    </message>
    <message>
        <source>Warning: the server&apos;s certificate has changed</source>
        <translation>Atención: el certificado del servidor ha cambiado</translation>
    </message>
    <message>
        <source>%1 port %2 presents another certificate than the one you accepted before for this server. Someone may be intercepting the connection (a man-in-the-middle attack), or the server&apos;s certificate was replaced.
Accepted certificate %3 fingerprint: %4
Presented certificate SHA-256 fingerprint: %5
Accept only if your administrator confirms the new fingerprint. Otherwise cancel.</source>
        <translation>%1 puerto %2 presenta un certificado distinto del que aceptó antes para este servidor. Alguien podría estar interceptando la conexión (un ataque de intermediario), o se sustituyó el certificado del servidor.
Huella %3 del certificado aceptado: %4
Huella SHA-256 del certificado presentado: %5
Acepte solo si su administrador le confirma la nueva huella. Si no, cancele.</translation>
    </message>
    <message>
        <source>Certificate</source>
        <translation>Certificado</translation>
    </message>
    <message>
        <source>Server certificate</source>
        <translation>Certificado del servidor</translation>
    </message>
    <message>
        <source>Server:</source>
        <translation>Servidor:</translation>
    </message>
    <message>
        <source>Issued to:</source>
        <translation>Emitido para:</translation>
    </message>
    <message>
        <source>Names:</source>
        <translation>Nombres:</translation>
    </message>
    <message>
        <source>Issued by:</source>
        <translation>Emitido por:</translation>
    </message>
    <message>
        <source>Valid from:</source>
        <translation>Válido desde:</translation>
    </message>
    <message>
        <source>Valid until:</source>
        <translation>Válido hasta:</translation>
    </message>
    <message>
        <source>SHA-256 fingerprint:</source>
        <translation>Huella SHA-256:</translation>
    </message>
    <message>
        <source>SHA-1 fingerprint:</source>
        <translation>Huella SHA-1:</translation>
    </message>
    <message>
        <source>Accepted before:</source>
        <translation>Aceptado antes:</translation>
    </message>
    <message>
        <source>%1 port %2</source>
        <translation>%1 puerto %2</translation>
    </message>
    <message>
        <source>(not valid yet)</source>
        <translation>(aún no es válido)</translation>
    </message>
    <message>
        <source>(expired)</source>
        <translation>(caducado)</translation>
    </message>
    <message>
        <source>High</source>
        <translation>Alta</translation>
    </message>
    <message>
        <source>Another certificate was accepted before for this server</source>
        <translation>Para este servidor se aceptó antes otro certificado</translation>
    </message>
    <message>
        <source>The server&apos;s certificate has changed!</source>
        <translation>¡El certificado del servidor ha cambiado!</translation>
    </message>
    <message>
        <source>This is not the certificate you accepted before for %1 port %2.</source>
        <translation>Este no es el certificado que aceptó antes para %1 puerto %2.</translation>
    </message>
    <message>
        <source>Accepted before (%1):</source>
        <translation>Aceptado antes (%1):</translation>
    </message>
    <message>
        <source>Presented now (SHA-256):</source>
        <translation>Presentado ahora (SHA-256):</translation>
    </message>
</context>
<context>
    <name>Startup</name>
    <message>
        <source>A web link asks you to log in at %2:%3, which is not your saved server.
Password for %1 at %2:%3</source>
        <translation>Un enlace web le pide iniciar sesión en %2:%3, que no es su servidor guardado.
Contraseña de %1 en %2:%3</translation>
    </message>
    <message>
        <source>ZEL_Client: this function needs an X display, but DISPLAY is not set.</source>
        <translation>ZEL_Client: esta función necesita una pantalla X, pero DISPLAY no está definida.</translation>
    </message>
    <message>
        <source>ZEL Client requires XQuartz for its functionality.
Click Ok to go to the XQuartz website to download it.</source>
        <translation>ZEL Client necesita XQuartz para funcionar.
Pulse Aceptar para ir al sitio web de XQuartz y descargarlo.</translation>
    </message>
    <message>
        <source>ZEL_Client: cannot connect to the X display %1.</source>
        <translation>ZEL_Client: no se puede conectar con la pantalla X %1.</translation>
    </message>
    <message>
        <source>ZEL_Client: cannot show the NX message: %1.</source>
        <translation>ZEL_Client: no se puede mostrar el mensaje de NX: %1.</translation>
    </message>
    <message>
        <source>ZEL Client is already running: its window was brought to the front.</source>
        <translation>ZEL Client ya se está ejecutando: se ha traído su ventana al frente.</translation>
    </message>
    <message>
        <source>ZEL Client is already running but does not answer.</source>
        <translation>ZEL Client ya se está ejecutando, pero no responde.</translation>
    </message>
    <message>
        <source>A web link was opened while ZEL Client was running, and was not followed.
Close ZEL Client, then open the link again.</source>
        <translation>Se abrió un enlace web mientras ZEL Client se estaba ejecutando, y no se ha seguido.
Cierre ZEL Client y vuelva a abrir el enlace.</translation>
    </message>
    <message>
        <source>ZEL Client is already running: the link was not opened. Close ZEL Client, then open the link again.</source>
        <translation>ZEL Client ya se está ejecutando: no se ha abierto el enlace. Cierre ZEL Client y vuelva a abrir el enlace.</translation>
    </message>
</context>
<context>
    <name>ZELConnectionParameters</name>
    <message>
        <source>Disable SSL certificate verification for testing. Use only for development. For permanent acceptance, see ssl-save-cert.</source>
        <translation>Desactiva la verificación del certificado SSL para pruebas. Úsese solo en desarrollo. Para aceptarlo de forma permanente, véase ssl-save-cert.</translation>
    </message>
    <message>
        <source>Accept and save the incoming SSL certificate to the .ini file for future connections.</source>
        <translation>Acepta el certificado SSL recibido y lo guarda en el archivo .ini para futuras conexiones.</translation>
    </message>
    <message>
        <source>Server host to connect to</source>
        <translation>Servidor al que conectarse</translation>
    </message>
    <message>
        <source>Proxy URL, or direct</source>
        <translation>URL del proxy, o direct</translation>
    </message>
    <message>
        <source>Server port</source>
        <translation>Puerto del servidor</translation>
    </message>
    <message>
        <source>Login username</source>
        <translation>Nombre de usuario para iniciar sesión</translation>
    </message>
    <message>
        <source>Login password</source>
        <translation>Contraseña para iniciar sesión</translation>
    </message>
    <message>
        <source>Second factor for authentication</source>
        <translation>Segundo factor de autenticación</translation>
    </message>
    <message>
        <source>Bearer token for authentication</source>
        <translation>Token de portador para la autenticación</translation>
    </message>
    <message>
        <source>Connection speed (modem, isdn, adsl, wan, lan, local)</source>
        <translation>Velocidad de la conexión (modem, isdn, adsl, wan, lan, local)</translation>
    </message>
    <message>
        <source>Window geometry (e.g. 1024x768)</source>
        <translation>Tamaño de la ventana (p. ej. 1024x768)</translation>
    </message>
    <message>
        <source>Keyboard layout</source>
        <translation>Distribución del teclado</translation>
    </message>
    <message>
        <source>Extra arguments for nxagent</source>
        <translation>Argumentos adicionales para nxagent</translation>
    </message>
    <message>
        <source>Extra arguments for nxproxy</source>
        <translation>Argumentos adicionales para nxproxy</translation>
    </message>
    <message>
        <source>Extra arguments for xfreerdp</source>
        <translation>Argumentos adicionales para xfreerdp</translation>
    </message>
    <message>
        <source>Fullscreen mode</source>
        <translation>Modo de pantalla completa</translation>
    </message>
    <message>
        <source>Enable printing</source>
        <translation>Activar la impresión</translation>
    </message>
    <message>
        <source>Enable USB forwarding</source>
        <translation>Activar el reenvío USB</translation>
    </message>
    <message>
        <source>Environment variables</source>
        <translation>Variables de entorno</translation>
    </message>
    <message>
        <source>Shared folders</source>
        <translation>Carpetas compartidas</translation>
    </message>
    <message>
        <source>Shared USB devices (format: vvvv:pppp[@serial]); repeat or comma-separate. Example: --shared-usb-devices 047f:c056 --shared-usb-devices 27c6:633c@UID123</source>
        <translation>Dispositivos USB compartidos (formato: vvvv:pppp[@serie]); repítase la opción o sepárense con comas. Ejemplo: --shared-usb-devices 047f:c056 --shared-usb-devices 27c6:633c@UID123</translation>
    </message>
    <message>
        <source>Raw sysfs USB bus IDs to share (e.g. 3-6.1.3.1). Not shown in UI. Accepts list, repeat, env var (ZEL_SHARED_USB_BUSIDS).</source>
        <translation>ID de bus USB de sysfs que se compartirán (p. ej. 3-6.1.3.1). No se muestra en la interfaz. Acepta una lista, la opción repetida o la variable de entorno (ZEL_SHARED_USB_BUSIDS).</translation>
    </message>
    <message>
        <source>Enable audio</source>
        <translation>Activar el audio</translation>
    </message>
    <message>
        <source>Enable microphone</source>
        <translation>Activar el micrófono</translation>
    </message>
    <message>
        <source>Enable audio compression</source>
        <translation>Activar la compresión del audio</translation>
    </message>
    <message>
        <source>Timezone</source>
        <translation>Zona horaria</translation>
    </message>
    <message>
        <source>Indicates the vm_id of the connection, usually used with the --connect-to-vm option.</source>
        <translation>Indica el vm_id de la conexión; suele usarse con la opción --connect-to-vm.</translation>
    </message>
    <message>
        <source>VM protocol to use for connection (nx or rdp), default is nx.</source>
        <translation>Protocolo de la máquina virtual para la conexión (nx o rdp); por omisión, nx.</translation>
    </message>
</context>
</TS>
