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


OPTIONS:

</source>
        <translation>ESTADO DE SALIDA

  El estado de salida es:
    0  si la operación terminó correctamente
    1  si hubo un error general (p. ej., parámetros no válidos, fallo de autenticación, máquina virtual no encontrada)
    2  si hubo un error de socket o de red
    3  si la conexión se interrumpió por errores del certificado SSL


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
    <name>Startup</name>
    <message>
        <source>ZEL_Client: %1 is not available in this build.</source>
        <translation>ZEL_Client: %1 no está disponible en esta versión.</translation>
    </message>
    <message>
        <source>the main window</source>
        <translation>la ventana principal</translation>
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
