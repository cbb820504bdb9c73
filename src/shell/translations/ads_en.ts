<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="zh_CN">
<context>
    <name>qv::shell::TFrmFlash</name>
    <message>
        <source>关闭</source>
        <translation>Close</translation>
    </message>
</context>
<context>
    <name>qv::shell::TOnlineServices</name>
    <message>
        <source>发现新版本 %1（当前版本 %2）。</source>
        <translation>A new version %1 is available (this is version %2).</translation>
    </message>
    <message>
        <source>发现新版本 %1（当前版本 %2）。本程序由系统的软件包管理器安装，请通过它升级。
详细信息：%3</source>
        <translation>A new version %1 is available (this is version %2). This copy was installed by the system&apos;s package manager: upgrade it there.
Details: %3</translation>
    </message>
    <message>
        <source>是否现在升级？</source>
        <translation>Upgrade now?</translation>
    </message>
    <message>
        <source>当前已是最新版本。</source>
        <translation>This is the newest version.</translation>
    </message>
    <message>
        <source>无法连接到升级服务器，请检查网络连接。</source>
        <translation>Cannot connect to the upgrade server. Please check the network connection.</translation>
    </message>
    <message>
        <source>与升级服务器的连接中断，请稍后再试。</source>
        <translation>The connection to the upgrade server was lost. Please try again later.</translation>
    </message>
    <message>
        <source>升级服务器上没有升级信息文件。</source>
        <translation>The upgrade server has no upgrade information file.</translation>
    </message>
    <message>
        <source>升级服务器上缺少升级文件。</source>
        <translation>The upgrade file is missing on the upgrade server.</translation>
    </message>
    <message>
        <source>升级服务器要求输入密码，无法升级。</source>
        <translation>The upgrade server asks for a password; the upgrade cannot go on.</translation>
    </message>
    <message>
        <source>升级信息文件无法识别：%1</source>
        <translation>The upgrade information file cannot be read: %1</translation>
    </message>
    <message>
        <source>下载的升级文件没有有效的签名，已将其删除，程序未作任何更改。</source>
        <translation>The downloaded upgrade file has no valid signature. It was deleted; the program was not changed.</translation>
    </message>
    <message>
        <source>无法替换程序文件：%1</source>
        <translation>Cannot replace the program file: %1</translation>
    </message>
    <message>
        <source>升级完成。重新启动程序后即可使用新版本。</source>
        <translation>The upgrade is complete. Start the program again to use the new version.</translation>
    </message>
    <message>
        <source>升级服务器上的文件过大，已停止下载，程序未作任何更改。</source>
        <translation>The file on the upgrade server is too large. The download was stopped and nothing was changed.</translation>
    </message>
</context>
</TS>
