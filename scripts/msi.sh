#!/usr/bin/env bash
# msi.sh STAGE VERSION OUT.msi
# Builds the Windows Installer package from STAGE (horolin.exe, horolinctl.exe,
# horolin.cfg, README.txt, LICENSE.txt, OpenSSL-LICENSE.txt) with wixl, then adds to its tables what wixl cannot express:
#   - the service is registered by "horolin.exe -install -config ..." once
#     the files are in place, before the installer starts it;
#   - horolin.cfg is never overwritten (NeverOverwrite) and never removed by
#     the installer (Permanent); on uninstall, not on upgrade, a deferred
#     action deletes it only when it is still the shipped one;
#   - the event source's message file is an expandable string;
#   - the files the service writes in its folder go with the uninstall;
#   - the folder is added to the end of the system PATH (for horolinctl)
#     and taken off it again on uninstall.
set -euo pipefail
stage=$1 version=$2 out=$3
root=$(cd "$(dirname "$0")/.." && pwd)
case $out in /*) ;; *) out=$PWD/$out ;; esac

# Windows Installer versions are numbers: "1-dev" becomes 1.0.0.
msi_version=$(printf '%s' "$version" | sed -E 's/[^0-9.].*$//; s/\.$//')
[ -n "$msi_version" ] || msi_version=0
while [ "$(printf '%s' "$msi_version" | tr -cd . | wc -c)" -lt 2 ]; do msi_version=$msi_version.0; done

rm -f "$out"
# wixl takes only relative source paths.
(cd "$stage" && wixl -a x64 -D Version="$msi_version" -D Stage=. -o "$out" "$root/packaging/horolin.wxs")

q() { msibuild "$out" -q "$1"; }
# 16 permanent, 128 never overwrite, 256 64-bit.
q "UPDATE Component SET Attributes = 400 WHERE Component = 'Config'"
q "UPDATE Registry SET Value = '#%%SystemRoot%\\System32\\EventCreate.exe' WHERE Name = 'EventMessageFile'"
# Custom action types: 18 an installed executable, 37 inline JScript, 51 a
# property set; 64 result ignored, 1024 deferred, 2048 run as LocalSystem.
q "INSERT INTO CustomAction (Action, Type, Source, Target) VALUES ('RegisterService', 3090, 'HorolinExe', '-install -config \"[INSTALLDIR]horolin.cfg\"')"
q "INSERT INTO InstallExecuteSequence (Action, Condition, Sequence) VALUES ('RegisterService', 'NOT REMOVE=\"ALL\"', 5850)"
# On uninstall the configuration goes only when it is still the shipped one:
# a JScript action (type 37) compares it with horolin.cfg.default; a type 51
# action hands it the folder, for a deferred action sees no properties.
# (Under 255 characters, the column's size; a missing or empty file throws, and the
# result is ignored.)
script='var d=Session.Property("CustomActionData"),s=new ActiveXObject("Scripting.FileSystemObject");'
script+='function r(p){var f=s.OpenTextFile(p,1),t=f.ReadAll();f.Close();return t}'
script+='if(r(d+"horolin.cfg")==r(d+"horolin.cfg.default"))s.DeleteFile(d+"horolin.cfg")'
cond='REMOVE=\"ALL\" AND NOT UPGRADINGPRODUCTCODE'
q "INSERT INTO CustomAction (Action, Type, Source, Target) VALUES ('SetRemoveUnchangedConfig', 51, 'RemoveUnchangedConfig', '[INSTALLDIR]')"
q "INSERT INTO CustomAction (Action, Type, Target) VALUES ('RemoveUnchangedConfig', 3173, '$script')"
q "INSERT INTO InstallExecuteSequence (Action, Condition, Sequence) VALUES ('SetRemoveUnchangedConfig', '$cond', 3399)"
q "INSERT INTO InstallExecuteSequence (Action, Condition, Sequence) VALUES ('RemoveUnchangedConfig', '$cond', 3400)"
# What the shipped configuration writes here: log (and its rotations), drift,
# status and the service's error file, with the temporary files. Names in
# full: Wine's installer takes no wildcards here.
n=0
for f in horolin.log horolin.log.{1..5} drift drift.tmp status.json status.json.tmp \
         horolin-service-error.log; do
  n=$((n + 1))
  q "INSERT INTO RemoveFile (FileKey, Component_, FileName, DirProperty, InstallMode) VALUES ('Runtime$n', 'Program', '$f', 'INSTALLDIR', 2)"
done
# The PATH: "=" sets it on install, "-" takes the part off on uninstall,
# "*" the system's variable; "[~];" appends to what is there.
q "CREATE TABLE \`Environment\` (\`Environment\` CHAR(72) NOT NULL, \`Name\` CHAR(255) NOT NULL LOCALIZABLE, \`Value\` CHAR(255) LOCALIZABLE, \`Component_\` CHAR(72) NOT NULL PRIMARY KEY \`Environment\`)"
q "INSERT INTO Environment (Environment, Name, Value, Component_) VALUES ('HorolinPath', '=-*PATH', '[~];[INSTALLDIR]', 'Control')"
q "INSERT INTO InstallExecuteSequence (Action, Sequence) VALUES ('RemoveEnvironmentStrings', 3300)"
q "INSERT INTO InstallExecuteSequence (Action, Sequence) VALUES ('WriteEnvironmentStrings', 5200)"
# Every file gets an explicit ACL, wherever INSTALLDIR points (a folder at a
# drive's root would otherwise pass on Authenticated Users' right to
# modify): SYSTEM and Administrators full control, Users read and execute,
# nothing inherited from the parent (P). The folder itself is not locked
# here: its lock needs a CreateFolder row, which makes Wine's installer
# leave the folder behind on uninstall. The service and "-install" refuse
# to run from a folder that ordinary users may write.
q "CREATE TABLE \`MsiLockPermissionsEx\` (\`MsiLockPermissionsEx\` CHAR(72) NOT NULL, \`LockObject\` CHAR(72) NOT NULL, \`Table\` CHAR(32) NOT NULL, \`SDDLText\` LONGCHAR NOT NULL, \`Condition\` CHAR(255) PRIMARY KEY \`MsiLockPermissionsEx\`)"
file_sddl='D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)'
# Every file of the package, whoever adds it to horolin.wxs.
for f in $(msiinfo export "$out" File | tail -n +4 | cut -f1); do
  q "INSERT INTO MsiLockPermissionsEx (MsiLockPermissionsEx, LockObject, \`Table\`, SDDLText) VALUES ('Lock$f', '$f', 'File', '$file_sddl')"
done
