#!/usr/bin/env bash
# msi.sh STAGE VERSION OUT.msi
# Builds the Windows Installer package from STAGE (horolin.exe, horolinctl.exe,
# horolin.cfg, README.txt, the licences; text files with CRLF line ends, as dist.sh
# stages them) with wixl, then adds to its tables what wixl cannot express:
#   - the service is registered by "horolin.exe -install -config ..." once
#     the files are in place, before the installer starts it; over an
#     existing service of the name, -install updates its registration;
#   - horolin.cfg is never overwritten (NeverOverwrite) and never removed by
#     the installer (Permanent); on uninstall, not on upgrade, a deferred
#     action deletes it only when it is still the shipped one;
#   - the event source's message file is an expandable string;
#   - the files the service writes in its folder (log, drift, status, the
#     service's error file) go with an uninstall, never with an upgrade;
#   - any other build replaces an installed one: a newer version, and a
#     build of the same version (a rebuild gets a new product code) alike;
#     an older one is refused with the package's downgrade message. The old
#     product is removed inside the new one's transaction, so that a failed
#     install rolls back to it;
#   - the folder is added to the end of the system PATH (for horolinctl)
#     and taken off it again on uninstall.
set -euo pipefail
stage=$1 version=$2 out=$3
root=$(cd "$(dirname "$0")/.." && pwd)
case $out in /*) ;; *) out=$PWD/$out ;; esac

# Windows Installer versions are three numbers (major and minor up to 255,
# build up to 65535), and only they tell builds apart. A release "a.b.c" is
# taken as it is; any other text ("1-dev") keeps its leading numbers as
# major.minor and gets the number of commits as its build (days since
# 2024-01-01 outside a git checkout), so that every later build is newer.
numeric=$(printf '%s' "$version" | sed -E 's/[^0-9.].*$//; s/\.$//')
[ -n "$numeric" ] || numeric=0
if [ "$numeric" = "$version" ]; then
  msi_version=$numeric
  while [ "$(printf '%s' "$msi_version" | tr -cd . | wc -c)" -lt 2 ]; do msi_version=$msi_version.0; done
else
  build=$(git -C "$root" rev-list --count HEAD 2>/dev/null) ||
    build=$(( ($(date -u +%s) - 1704067200) / 86400 ))
  major_minor=$(printf '%s' "$numeric" | cut -d. -f1-2)
  case $major_minor in *.*) ;; *) major_minor=$major_minor.0 ;; esac
  msi_version=$major_minor.$((build % 65536))
fi
echo "msi: version $version as $msi_version"

rm -f "$out"
# wixl takes only relative source paths.
# The installer's own scripts go in beside the files, for the same reason.
cp "$root/packaging/rewrite-config.js" "$root/packaging/remove-unchanged-config.js" "$stage/"
(cd "$stage" && wixl -a x64 -D Version="$msi_version" -D Stage=. -o "$out" "$root/packaging/horolin.wxs")
rm -f "$stage/rewrite-config.js" "$stage/remove-unchanged-config.js"

q() { msibuild "$out" -q "$1"; }
# 16 permanent, 128 never overwrite, 256 64-bit.
q "UPDATE Component SET Attributes = 400 WHERE Component = 'Config'"
q "UPDATE Registry SET Value = '#%%SystemRoot%\\System32\\EventCreate.exe' WHERE Name = 'EventMessageFile'"
# Custom action types: 18 an installed executable, 37 inline JScript, 51 a
# property set; 64 result ignored, 1024 deferred, 2048 run as LocalSystem.
# -upgrade: a service that exists keeps the configuration path, start type,
# account and recovery actions its administrator gave it; only its program
# is this one. A service made here is taken away again if the install
# fails after it (a rollback action, type 256, runs only then).
q "INSERT INTO CustomAction (Action, Type, Source, Target) VALUES ('RegisterService', 3090, 'HorolinExe', '-install -upgrade -config \"[INSTALLDIR]horolin.cfg\"')"
# (The program from the Binary table, type 2: Wine's rollback removes the
# installed files first.)
q "INSERT INTO CustomAction (Action, Type, Source, Target) VALUES ('UnregisterNewService', 3394, 'ProgramCheck', '-uninstall')"
q "INSERT INTO InstallExecuteSequence (Action, Condition, Sequence) VALUES ('UnregisterNewService', 'NOT REMOVE=\"ALL\" AND NOT HOROLIN_IMAGE', 5849)"
q "INSERT INTO InstallExecuteSequence (Action, Condition, Sequence) VALUES ('RegisterService', 'NOT REMOVE=\"ALL\"', 5850)"
# What the service is before this package touches it (AppSearch, at the
# start): its command line (set: it exists) and its start type (#4:
# disabled, which stays so and is not started).
tables=$(msiinfo tables "$out" | tr -d '\r')
grep -qx RegLocator <<<"$tables" ||
  q "CREATE TABLE \`RegLocator\` (\`Signature_\` CHAR(72) NOT NULL, \`Root\` SHORT NOT NULL, \`Key\` CHAR(255) NOT NULL LOCALIZABLE, \`Name\` CHAR(255) LOCALIZABLE, \`Type\` SHORT PRIMARY KEY \`Signature_\`)"
grep -qx AppSearch <<<"$tables" ||
  q "CREATE TABLE \`AppSearch\` (\`Property\` CHAR(72) NOT NULL, \`Signature_\` CHAR(72) NOT NULL PRIMARY KEY \`Property\`, \`Signature_\`)"
# Root 2: HKEY_LOCAL_MACHINE; type 2 (raw value) + 16 (the 64-bit view).
for v in HOROLIN_IMAGE:ImagePath HOROLIN_START:Start; do
  q "INSERT INTO RegLocator (Signature_, Root, \`Key\`, Name, Type) VALUES ('${v%%:*}', 2, 'SYSTEM\\CurrentControlSet\\Services\\horolin', '${v#*:}', 18)"
  q "INSERT INTO AppSearch (Property, Signature_) VALUES ('${v%%:*}', '${v%%:*}')"
done
msiinfo export "$out" InstallExecuteSequence | tr -d '\r' | cut -f1 | grep -qx AppSearch ||
  q "INSERT INTO InstallExecuteSequence (Action, Sequence) VALUES ('AppSearch', 50)"
# The folder it went to, remembered (HKLM\Software\horolin, InstallDir) and
# found again before the folders are costed: an uninstall, a repair or an
# upgrade that names no INSTALLDIR works where the install put it.
q "INSERT INTO Registry (Registry, Root, \`Key\`, Name, Value, Component_) VALUES ('InstallDirValue', 2, 'Software\\horolin', 'InstallDir', '[INSTALLDIR]', 'Program')"
q "INSERT INTO RegLocator (Signature_, Root, \`Key\`, Name, Type) VALUES ('HOROLIN_DIR', 2, 'Software\\horolin', 'InstallDir', 18)"
q "INSERT INTO AppSearch (Property, Signature_) VALUES ('HOROLIN_DIR', 'HOROLIN_DIR')"
q "INSERT INTO CustomAction (Action, Type, Source, Target) VALUES ('RememberedInstallDir', 51, 'INSTALLDIR', '[HOROLIN_DIR]')"
q "INSERT INTO InstallExecuteSequence (Action, Condition, Sequence) VALUES ('RememberedInstallDir', 'HOROLIN_DIR AND NOT INSTALLDIR', 990)"
# Installed elsewhere than the folder the shipped configuration names, a
# horolin.cfg that is still the shipped one names its own folder
# (packaging/rewrite-config.js, from the Binary table: type 5, JScript).
q "INSERT INTO CustomAction (Action, Type, Source, Target) VALUES ('SetRewriteConfig', 51, 'RewriteConfig', '[INSTALLDIR]')"
q "INSERT INTO CustomAction (Action, Type, Source) VALUES ('RewriteConfig', 3141, 'RewriteConfigScript')"
q "INSERT INTO InstallExecuteSequence (Action, Condition, Sequence) VALUES ('SetRewriteConfig', 'NOT REMOVE=\"ALL\"', 4003)"
q "INSERT INTO InstallExecuteSequence (Action, Condition, Sequence) VALUES ('RewriteConfig', 'NOT REMOVE=\"ALL\"', 4004)"
q "UPDATE InstallExecuteSequence SET Condition = 'NOT HOROLIN_START=\"#4\"' WHERE Action = 'StartServices'"
# On uninstall the configuration goes only when it is still the shipped one
# (packaging/remove-unchanged-config.js, a JScript action from the Binary
# table); a type 51 action hands it the folder, for a deferred action sees
# no properties. Its result is ignored.
# Before anything is changed, the new program must run here: "horolin.exe
# -version" from the Binary table (type 2, immediate, its exit code checked).
# A build that cannot run fails its install while the old product is still
# whole (Windows would roll its removal back; Wine cannot).
q "INSERT INTO CustomAction (Action, Type, Source, Target) VALUES ('CheckProgram', 2, 'ProgramCheck', '-version')"
q "INSERT INTO InstallExecuteSequence (Action, Condition, Sequence) VALUES ('CheckProgram', 'NOT REMOVE=\"ALL\"', 1440)"

# A real uninstall only, not the old product's removal in an upgrade:
# Windows tells it by UPGRADINGPRODUCTCODE; Wine sets no such property, so
# the new package leaves a mark in the folder before the old product goes
# (MarkUpgrade, an immediate JScript action, its result ignored), the old
# package's removal sets HOROLIN_REPLACED when it finds the mark (a VBScript
# action, type 38), and the new package takes the mark away once its files
# are in place.
mark='horolin.upgrading'
q "INSERT INTO CustomAction (Action, Type, Target) VALUES ('MarkUpgrade', 101, 'new ActiveXObject(\"Scripting.FileSystemObject\").CreateTextFile(Session.Property(\"INSTALLDIR\")+\"$mark\",true).Close()')"
q "INSERT INTO InstallExecuteSequence (Action, Condition, Sequence) VALUES ('MarkUpgrade', 'WIX_UPGRADE_DETECTED AND NOT REMOVE=\"ALL\"', 1450)"
q "INSERT INTO CustomAction (Action, Type, Target) VALUES ('NoteUpgrade', 38, 'If CreateObject(\"Scripting.FileSystemObject\").FileExists(Session.Property(\"INSTALLDIR\") & \"$mark\") Then Session.Property(\"HOROLIN_REPLACED\") = \"1\"')"
q "INSERT INTO InstallExecuteSequence (Action, Condition, Sequence) VALUES ('NoteUpgrade', 'REMOVE=\"ALL\"', 1001)"
q "INSERT INTO CustomAction (Action, Type, Source, Target) VALUES ('SetUnmarkUpgrade', 51, 'UnmarkUpgrade', '[INSTALLDIR]$mark')"
q "INSERT INTO CustomAction (Action, Type, Target) VALUES ('UnmarkUpgrade', 3173, 's=new ActiveXObject(\"Scripting.FileSystemObject\");p=Session.Property(\"CustomActionData\");if(s.FileExists(p))s.DeleteFile(p,1)')"
q "INSERT INTO InstallExecuteSequence (Action, Condition, Sequence) VALUES ('SetUnmarkUpgrade', 'NOT REMOVE=\"ALL\"', 4001)"
q "INSERT INTO InstallExecuteSequence (Action, Condition, Sequence) VALUES ('UnmarkUpgrade', 'NOT REMOVE=\"ALL\"', 4002)"
# (Plain double quotes: a backslash before them would make the condition
# malformed, which Wine takes as true on every install.)
cond='REMOVE="ALL" AND NOT UPGRADINGPRODUCTCODE AND NOT HOROLIN_REPLACED'
# The service goes with a real uninstall only: an upgrade's removal of the
# old product leaves it, with the administrator's settings, for the new
# program (RegisterService -upgrade).
q "UPDATE InstallExecuteSequence SET Condition = 'NOT UPGRADINGPRODUCTCODE AND NOT HOROLIN_REPLACED' WHERE Action = 'DeleteServices'"
q "INSERT INTO CustomAction (Action, Type, Source, Target) VALUES ('SetRemoveUnchangedConfig', 51, 'RemoveUnchangedConfig', '[INSTALLDIR]')"
q "INSERT INTO CustomAction (Action, Type, Source) VALUES ('RemoveUnchangedConfig', 3141, 'RemoveUnchangedConfigScript')"
q "INSERT INTO InstallExecuteSequence (Action, Condition, Sequence) VALUES ('SetRemoveUnchangedConfig', '$cond', 3399)"
q "INSERT INTO InstallExecuteSequence (Action, Condition, Sequence) VALUES ('RemoveUnchangedConfig', '$cond', 3400)"
# What the shipped configuration writes here: log (and its rotations), drift,
# status and the service's error file, with the temporary files. Not by the
# RemoveFile table, which an upgrade runs as well when it removes the old
# product, but by a deferred JScript action on a real uninstall only, after
# the service has stopped and before the folder goes. A name that is not
# there is passed over.
# Two actions, for the column's 255 characters: the fixed names, then the
# rotations that logsize may keep (at most 100).
fso='s=new ActiveXObject("Scripting.FileSystemObject");d=Session.Property("CustomActionData");'
fixed=$fso'n="horolin.log drift drift.tmp status.json status.json.tmp horolin-service-error.log".split(" ");'
fixed+='for(i in n)if(s.FileExists(d+n[i]))s.DeleteFile(d+n[i],1)'
rotated=$fso'for(i=1;i<101;i++)if(s.FileExists(f=d+"horolin.log."+i))s.DeleteFile(f,1)'
# The metrics file, wherever horolin.cfg's metricsfile puts it, goes too:
# read before the configuration itself may go (3400).
metrics=$fso'm=/^\s*metricsfile\s+"?([^"\r\n]*[^"\s])/m.exec(s.OpenTextFile(d+"horolin.cfg",1).ReadAll());'
metrics+='if(m&&s.FileExists(m[1]))s.DeleteFile(m[1],1)'
for a in RemoveMetricsFile:metrics:3393 RemoveRuntimeFiles:fixed:3401 RemoveLogRotations:rotated:3403; do
  IFS=: read -r action var seq <<<"$a"
  text=${!var}
  [ ${#text} -le 255 ] || { echo "msi: $action is longer than 255 characters" >&2; exit 1; }
  q "INSERT INTO CustomAction (Action, Type, Source, Target) VALUES ('Set$action', 51, '$action', '[INSTALLDIR]')"
  q "INSERT INTO CustomAction (Action, Type, Target) VALUES ('$action', 3173, '$text')"
  q "INSERT INTO InstallExecuteSequence (Action, Condition, Sequence) VALUES ('Set$action', '$cond', $seq)"
  q "INSERT INTO InstallExecuteSequence (Action, Condition, Sequence) VALUES ('$action', '$cond', $((seq + 1)))"
done
# What a writer stopped mid-way leaves: NAME.<16 characters>.tmp beside
# its file (a wildcard: Wine's script engine cannot list a folder).
temporary=$fso'try{s.DeleteFile(d+"*.????????????????.tmp",1)}catch(e){}'
q "INSERT INTO CustomAction (Action, Type, Source, Target) VALUES ('SetRemoveTemporaryFiles', 51, 'RemoveTemporaryFiles', '[INSTALLDIR]')"
q "INSERT INTO CustomAction (Action, Type, Target) VALUES ('RemoveTemporaryFiles', 3173, '$temporary')"
q "INSERT INTO InstallExecuteSequence (Action, Condition, Sequence) VALUES ('SetRemoveTemporaryFiles', '$cond', 3405)"
q "INSERT INTO InstallExecuteSequence (Action, Condition, Sequence) VALUES ('RemoveTemporaryFiles', '$cond', 3406)"

# The service's process outlives its report of "stopped" by a moment: until
# it has gone, its program cannot be replaced (the installer would leave the
# new one for a restart). So before the files, wait up to 20 s until
# horolin.exe can be opened for writing (a busy loop: a script action has
# no sleep).
wait='s=new ActiveXObject("Scripting.FileSystemObject");p=Session.Property("CustomActionData");'
wait+='for(t=new Date();s.FileExists(p)&&new Date()-t<20000;)try{s.OpenTextFile(p,8).Close();break}catch(e){}'
q "INSERT INTO CustomAction (Action, Type, Source, Target) VALUES ('SetWaitForProgram', 51, 'WaitForProgram', '[INSTALLDIR]horolin.exe')"
q "INSERT INTO CustomAction (Action, Type, Target) VALUES ('WaitForProgram', 3173, '$wait')"
q "INSERT INTO InstallExecuteSequence (Action, Condition, Sequence) VALUES ('SetWaitForProgram', 'NOT REMOVE=\"ALL\"', 3997)"
q "INSERT INTO InstallExecuteSequence (Action, Condition, Sequence) VALUES ('WaitForProgram', 'NOT REMOVE=\"ALL\"', 3998)"
# The same before an uninstall removes the files horolin writes: it writes
# the drift file and the status as it stops.
q "INSERT INTO CustomAction (Action, Type, Source, Target) VALUES ('SetWaitForStop', 51, 'WaitForStop', '[INSTALLDIR]horolin.exe')"
q "INSERT INTO CustomAction (Action, Type, Target) VALUES ('WaitForStop', 3173, '$wait')"
q "INSERT INTO InstallExecuteSequence (Action, Condition, Sequence) VALUES ('SetWaitForStop', '$cond', 3397)"
q "INSERT INTO InstallExecuteSequence (Action, Condition, Sequence) VALUES ('WaitForStop', '$cond', 3398)"

# A build of the same version is an upgrade too (VersionMax inclusive, 512,
# beside migrating features, 1); only a newer one is a downgrade.
# (Attributes is part of the table's key: the row is replaced.)
upgrade_code=$(msiinfo export "$out" Property | tr -d '\r' | awk -F'\t' '$1 == "UpgradeCode" {print $2}')
q "DELETE FROM Upgrade WHERE ActionProperty = 'WIX_UPGRADE_DETECTED'"
q "INSERT INTO Upgrade (UpgradeCode, VersionMax, Attributes, ActionProperty) VALUES ('$upgrade_code', '$msi_version', 513, 'WIX_UPGRADE_DETECTED')"
# The old product goes inside this install's transaction (after
# InstallInitialize), so that a failure later rolls its removal back too.
q "UPDATE InstallExecuteSequence SET Sequence = 1501 WHERE Action = 'RemoveExistingProducts'"
# The PATH: "=" sets it on install, "-" takes the part off on uninstall,
# "*" the system's variable; "[~];" appends to what is there.
q "CREATE TABLE \`Environment\` (\`Environment\` CHAR(72) NOT NULL, \`Name\` CHAR(255) NOT NULL LOCALIZABLE, \`Value\` CHAR(255) LOCALIZABLE, \`Component_\` CHAR(72) NOT NULL PRIMARY KEY \`Environment\`)"
q "INSERT INTO Environment (Environment, Name, Value, Component_) VALUES ('HorolinPath', '=-*PATH', '[~];[INSTALLDIR]', 'Control')"
q "INSERT INTO InstallExecuteSequence (Action, Sequence) VALUES ('RemoveEnvironmentStrings', 3300)"
q "INSERT INTO InstallExecuteSequence (Action, Sequence) VALUES ('WriteEnvironmentStrings', 5200)"
# Wine's installer leaves the separator behind when it takes the part off
# (and doubles it when it appends after one), and its command interpreter
# stops searching the PATH at an empty element: after every change, and
# after a rollback's, the PATH loses its empty elements. Nothing is written
# when there are none.
tidy='s=new ActiveXObject("WScript.Shell");k="HKLM\\System\\CurrentControlSet\\Control\\Session Manager\\Environment\\PATH";'
tidy+='p=s.RegRead(k);t=p.replace(/;;+/g,";").replace(/^;|;$/g,"");if(t!=p)s.RegWrite(k,t,"REG_EXPAND_SZ")'
[ ${#tidy} -le 255 ] || { echo "msi: TidyPath is longer than 255 characters" >&2; exit 1; }
q "INSERT INTO CustomAction (Action, Type, Target) VALUES ('TidyPath', 3173, '$tidy')"
q "INSERT INTO CustomAction (Action, Type, Target) VALUES ('TidyPathBack', 3429, '$tidy')"
q "INSERT INTO CustomAction (Action, Type, Target) VALUES ('TidyPathRemoved', 3173, '$tidy')"
q "INSERT INTO InstallExecuteSequence (Action, Sequence) VALUES ('TidyPathBack', 5201)"
q "INSERT INTO InstallExecuteSequence (Action, Sequence) VALUES ('TidyPath', 5202)"
q "INSERT INTO InstallExecuteSequence (Action, Sequence) VALUES ('TidyPathRemoved', 3301)"
# Every file gets an explicit ACL, wherever INSTALLDIR points (a folder at a
# drive's root would otherwise pass on Authenticated Users' right to
# modify): SYSTEM and Administrators full control, Users read and execute,
# nothing inherited from the parent (P). The folder gets the same (and
# passes it on to what the service makes in it: OI, CI), so that a folder
# at a drive's root, which would inherit the right of Authenticated Users
# to add and change files, is as safe as one under Program Files: its lock
# needs a CreateFolder row, which makes Wine's installer leave the emptied
# folder behind on uninstall, so RemoveEmptyFolder takes it away. The
# service and "-install" refuse to run from a folder that ordinary users
# may write.
q "CREATE TABLE \`MsiLockPermissionsEx\` (\`MsiLockPermissionsEx\` CHAR(72) NOT NULL, \`LockObject\` CHAR(72) NOT NULL, \`Table\` CHAR(32) NOT NULL, \`SDDLText\` LONGCHAR NOT NULL, \`Condition\` CHAR(255) PRIMARY KEY \`MsiLockPermissionsEx\`)"
file_sddl='D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)'
# Every file of the package, whoever adds it to horolin.wxs.
for f in $(msiinfo export "$out" File | tail -n +4 | cut -f1); do
  q "INSERT INTO MsiLockPermissionsEx (MsiLockPermissionsEx, LockObject, \`Table\`, SDDLText) VALUES ('Lock$f', '$f', 'File', '$file_sddl')"
done
tables=$(msiinfo tables "$out" | tr -d '\r')
grep -qx CreateFolder <<<"$tables" ||
  q "CREATE TABLE \`CreateFolder\` (\`Directory_\` CHAR(72) NOT NULL, \`Component_\` CHAR(72) NOT NULL PRIMARY KEY \`Directory_\`, \`Component_\`)"
q "INSERT INTO CreateFolder (Directory_, Component_) VALUES ('INSTALLDIR', 'Program')"
q "INSERT INTO MsiLockPermissionsEx (MsiLockPermissionsEx, LockObject, \`Table\`, SDDLText) VALUES ('LockInstallDir', 'INSTALLDIR', 'CreateFolder', 'D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)')"
msiinfo export "$out" InstallExecuteSequence | tr -d '\r' | cut -f1 | grep -qx CreateFolders ||
  q "INSERT INTO InstallExecuteSequence (Action, Sequence) VALUES ('CreateFolders', 3700)"
msiinfo export "$out" InstallExecuteSequence | tr -d '\r' | cut -f1 | grep -qx RemoveFolders ||
  q "INSERT INTO InstallExecuteSequence (Action, Sequence) VALUES ('RemoveFolders', 3600)"
empty=$fso'p=d.slice(0,-1);if(s.FolderExists(p)){f=s.GetFolder(p);if(f.Files.Count+f.SubFolders.Count==0)s.DeleteFolder(p,1)}'
q "INSERT INTO CustomAction (Action, Type, Source, Target) VALUES ('SetRemoveEmptyFolder', 51, 'RemoveEmptyFolder', '[INSTALLDIR]')"
q "INSERT INTO CustomAction (Action, Type, Target) VALUES ('RemoveEmptyFolder', 3173, '$empty')"
q "INSERT INTO InstallExecuteSequence (Action, Condition, Sequence) VALUES ('SetRemoveEmptyFolder', '$cond', 3601)"
q "INSERT INTO InstallExecuteSequence (Action, Condition, Sequence) VALUES ('RemoveEmptyFolder', '$cond', 3602)"
# horolin.cfg is permanent, which a rollback does not take back either: an
# install that made it (there was none before, HOROLIN_HAD_CFG) and then
# fails takes it away itself, and the folder when that leaves it empty.
q "INSERT INTO CustomAction (Action, Type, Target) VALUES ('NoteConfig', 101, 'if(new ActiveXObject(\"Scripting.FileSystemObject\").FileExists(Session.Property(\"INSTALLDIR\")+\"horolin.cfg\"))Session.Property(\"HOROLIN_HAD_CFG\")=\"1\"')"
q "INSERT INTO InstallExecuteSequence (Action, Condition, Sequence) VALUES ('NoteConfig', 'NOT REMOVE=\"ALL\"', 1460)"
takeback=$fso'c=d+"horolin.cfg";if(s.FileExists(c))s.DeleteFile(c,1)'
seq=4005
# (with what the service it started wrote before the install failed)
for a in TakeBackConfig:takeback TakeBackRuntimeFiles:fixed TakeBackFolder:empty; do
  IFS=: read -r action var <<<"$a"
  q "INSERT INTO CustomAction (Action, Type, Source, Target) VALUES ('Set$action', 51, '$action', '[INSTALLDIR]')"
  q "INSERT INTO CustomAction (Action, Type, Target) VALUES ('$action', 3429, '${!var}')"
  q "INSERT INTO InstallExecuteSequence (Action, Condition, Sequence) VALUES ('Set$action', 'NOT REMOVE=\"ALL\" AND NOT HOROLIN_HAD_CFG', $seq)"
  q "INSERT INTO InstallExecuteSequence (Action, Condition, Sequence) VALUES ('$action', 'NOT REMOVE=\"ALL\" AND NOT HOROLIN_HAD_CFG', $((seq + 1)))"
  seq=$((seq + 2))
done
