<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US" sourcelanguage="zh_CN">
<context>
    <name>TaskList</name>
    <message>
        <source>等待</source>
        <translation>Waiting</translation>
    </message>
    <message>
        <source>失败</source>
        <translation>Failed</translation>
    </message>
    <message>
        <source>名称</source>
        <translation>Name</translation>
    </message>
    <message>
        <source>长度</source>
        <translation>Length</translation>
    </message>
    <message>
        <source>输入大小</source>
        <translation>Input Size</translation>
    </message>
    <message>
        <source>目标预置</source>
        <translation>Profile</translation>
    </message>
    <message>
        <source>状态</source>
        <translation>State</translation>
    </message>
    <message>
        <source>剩余时间</source>
        <translation>Time Left</translation>
    </message>
    <message>
        <source>%1 个音轨，1 个字幕</source>
        <translation>%1 audio, 1 subtitle</translation>
    </message>
    <message>
        <source>%1 个音轨，%2 个字幕</source>
        <translation>%1 audio, %2 subtitles</translation>
    </message>
    <message>
        <source>，字幕烧录在画面中</source>
        <translation>, subtitles burned into the picture</translation>
    </message>
</context>
<context>
    <name>TaskStates</name>
    <message>
        <source>继续转换</source>
        <translation>Resume</translation>
    </message>
    <message>
        <source>转换全部项目</source>
        <translation>Convert All</translation>
    </message>
    <message>
        <source>请添加文件</source>
        <translation>Please add files</translation>
    </message>
    <message>
        <source>共有 %1 个项目</source>
        <translation>%1 item(s) in all</translation>
    </message>
    <message>
        <source>开始转换</source>
        <translation>Converting</translation>
    </message>
    <message>
        <source>暂停转换</source>
        <translation>Paused</translation>
    </message>
    <message>
        <source>已终止</source>
        <translation>Stopped</translation>
    </message>
    <message>
        <source>转换完成</source>
        <translation>Conversion complete</translation>
    </message>
</context>
<context>
    <name>TrayIcon</name>
    <message>
        <source>提示</source>
        <translation>Notice</translation>
    </message>
    <message>
        <source>程序在后台运行！</source>
        <translation>The program is running in the background!</translation>
    </message>
</context>
<context>
    <name>qv::TAddFilesController</name>
    <message>
        <source>视频文件</source>
        <translation>Video Files</translation>
    </message>
    <message>
        <source>提示</source>
        <translation>Notice</translation>
    </message>
    <message>
        <source>请先选择输出格式的预置方案！</source>
        <translation>Please choose a profile for the output first!</translation>
    </message>
    <message>
        <source>正在添加文件... 已添加 %1 个（按 Esc 取消）</source>
        <translation>Adding files... %1 added (Esc cancels)</translation>
    </message>
    <message>
        <source>无法读取</source>
        <translation>cannot be read</translation>
    </message>
    <message numerus="yes">
        <source>%n 个文件未能添加</source>
        <translation>
            <numerusform>%n file could not be added</numerusform>
            <numerusform>%n files could not be added</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n 个文件已在列表中，未再添加</source>
        <translation>
            <numerusform>%n file is in the list already and was not added again</numerusform>
            <numerusform>%n files are in the list already and were not added again</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>qv::TConversionController</name>
    <message>
        <source>已完成 0% | 当前项目:</source>
        <translation>0% done | Current item:</translation>
    </message>
    <message>
        <source>已完成 %1%, 剩余时间: %2 | 当前项目: frame = %3 fps = %4 size = %5KB time = %6 bitrate = %7</source>
        <translation>%1% done, time left: %2 | Current item: frame = %3 fps = %4 size = %5KB time = %6 bitrate = %7</translation>
    </message>
    <message>
        <source>部分项目正在转换，您想清空吗？</source>
        <translation>Some items are being converted. Do you want to clear the list?</translation>
    </message>
    <message>
        <source>您确认要停止转换吗？<byte value="xd"/>
正在转换的项目将重新等待，未完成的文件会被删除。</source>
        <translation>Do you really want to stop the conversion?<byte value="xd"/>
The items being converted will wait again; their unfinished files are removed.</translation>
    </message>
    <message>
        <source>转换完成</source>
        <translation>Conversion complete</translation>
    </message>
    <message>
        <source>%1 个中 %2 个失败</source>
        <translation>%2 of %1 failed</translation>
    </message>
    <message>
        <source>已转换 %1 个，%2 个失败 — &lt;a href=&quot;%3&quot;&gt;显示&lt;/a&gt;</source>
        <translation>%1 converted, %2 failed — &lt;a href=&quot;%3&quot;&gt;show&lt;/a&gt;</translation>
    </message>
</context>
<context>
    <name>qv::TFrmAbout</name>
    <message>
        <source>视频、音频和图片格式转换</source>
        <translation>Video, audio and picture conversion</translation>
    </message>
    <message>
        <source>关于 Quorvia Video Converter</source>
        <translation>About Quorvia Video Converter</translation>
    </message>
    <message>
        <source>版权所有 © Quorvia 软件工作室。保留所有权利。</source>
        <translation>Copyright © Quorvia Software Studio. All rights reserved.</translation>
    </message>
</context>
<context>
    <name>qv::TFrmOption</name>
    <message>
        <source>语言</source>
        <translation>Languages</translation>
    </message>
    <message>
        <source>首选语言</source>
        <translation>Preferred languages</translation>
    </message>
    <message>
        <source>例如：zh,en</source>
        <translation>e.g. en,fr</translation>
    </message>
    <message>
        <source>首选的音轨语言</source>
        <translation>Preferred audio languages</translation>
    </message>
    <message>
        <source>首选的字幕语言</source>
        <translation>Preferred subtitle languages</translation>
    </message>
    <message>
        <source>音轨(&amp;A)：</source>
        <translation>&amp;Audio:</translation>
    </message>
    <message>
        <source>字幕(&amp;S)：</source>
        <translation>&amp;Subtitles:</translation>
    </message>
    <message>
        <source>用逗号分开的语言代码（如 zh、en、ja 或 chi、eng、jpn），靠前的优先。设备只保留一条音轨时选这种语言的；保留多条时按这个顺序排列。空着时使用桌面的语言。</source>
        <translation>Language codes separated by commas (such as en, fr, ja or eng, fre, jpn), the first preferred. Where a device keeps one audio track, the track in this language is kept; several tracks are put in this order. When empty, the desktop's language is used.</translation>
    </message>
    <message>
        <source>“%1”不是语言代码。</source>
        <translation>“%1” is not a language code.</translation>
    </message>
    <message>
        <source>&lt;和输入目录一致&gt;</source>
        <translation>&lt;Same as input folder&gt;</translation>
    </message>
    <message>
        <source>设置</source>
        <translation>Settings</translation>
    </message>
    <message>
        <source>常规</source>
        <translation>General</translation>
    </message>
    <message>
        <source>输出</source>
        <translation>Output</translation>
    </message>
    <message>
        <source>浏览...</source>
        <translation>Browse...</translation>
    </message>
    <message>
        <source>打开</source>
        <translation>Open</translation>
    </message>
    <message>
        <source>输出目录：</source>
        <translation>Output folder:</translation>
    </message>
    <message>
        <source>运行时的优先级</source>
        <translation>Priority while converting</translation>
    </message>
    <message>
        <source>以正常的优先级运行</source>
        <translation>Run at normal priority</translation>
    </message>
    <message>
        <source>以较低的优先级运行</source>
        <translation>Run at a lower priority</translation>
    </message>
    <message>
        <source>以最低的优先级运行</source>
        <translation>Run at the lowest priority</translation>
    </message>
    <message>
        <source>仅在系统空闲时运行</source>
        <translation>Run only when the system is idle</translation>
    </message>
    <message>
        <source>自动更新</source>
        <translation>Automatic Update</translation>
    </message>
    <message>
        <source>自动检测更新</source>
        <translation>Check for updates automatically</translation>
    </message>
    <message>
        <source>确定</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>Cancel</translation>
    </message>
</context>
<context>
    <name>qv::TFrmProperty</name>
    <message>
        <source>源文件：</source>
        <translation>Source file: </translation>
    </message>
    <message>
        <source>输出文件：</source>
        <translation>Output file: </translation>
    </message>
    <message>
        <source>属性</source>
        <translation>Properties</translation>
    </message>
    <message>
        <source>常规</source>
        <translation>General</translation>
    </message>
    <message>
        <source>确定</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>属性 - </source>
        <translation>Properties - </translation>
    </message>
    <message>
        <source>提示</source>
        <translation>Notice</translation>
    </message>
    <message>
        <source>请选择查看的文件！</source>
        <translation>Please select the file to view!</translation>
    </message>
    <message>
        <source>音轨和字幕</source>
        <translation>Tracks</translation>
    </message>
</context>
<context>
    <name>qv::TStreamChoicePanel</name>
    <message>
        <source>立体声</source>
        <translation>stereo</translation>
    </message>
    <message>
        <source>单声道</source>
        <translation>mono</translation>
    </message>
    <message>
        <source>音轨：</source>
        <translation>Audio track:</translation>
    </message>
    <message>
        <source>字幕：</source>
        <translation>Subtitles:</translation>
    </message>
    <message>
        <source>英语</source>
        <translation>English</translation>
    </message>
    <message>
        <source>中文</source>
        <translation>Chinese</translation>
    </message>
    <message>
        <source>法语</source>
        <translation>French</translation>
    </message>
    <message>
        <source>德语</source>
        <translation>German</translation>
    </message>
    <message>
        <source>西班牙语</source>
        <translation>Spanish</translation>
    </message>
    <message>
        <source>意大利语</source>
        <translation>Italian</translation>
    </message>
    <message>
        <source>日语</source>
        <translation>Japanese</translation>
    </message>
    <message>
        <source>韩语</source>
        <translation>Korean</translation>
    </message>
    <message>
        <source>俄语</source>
        <translation>Russian</translation>
    </message>
    <message>
        <source>葡萄牙语</source>
        <translation>Portuguese</translation>
    </message>
    <message>
        <source>荷兰语</source>
        <translation>Dutch</translation>
    </message>
    <message>
        <source>瑞典语</source>
        <translation>Swedish</translation>
    </message>
    <message>
        <source>波兰语</source>
        <translation>Polish</translation>
    </message>
    <message>
        <source>土耳其语</source>
        <translation>Turkish</translation>
    </message>
    <message>
        <source>阿拉伯语</source>
        <translation>Arabic</translation>
    </message>
    <message>
        <source>泰语</source>
        <translation>Thai</translation>
    </message>
    <message>
        <source>越南语</source>
        <translation>Vietnamese</translation>
    </message>
    <message>
        <source>印地语</source>
        <translation>Hindi</translation>
    </message>
    <message>
        <source>未知语言</source>
        <translation>Unknown language</translation>
    </message>
    <message>
        <source>(强制)</source>
        <translation>(forced)</translation>
    </message>
    <message>
        <source>烧录强制字幕</source>
        <translation>Burn forced parts</translation>
    </message>
    <message>
        <source>烧录与音轨同语言的强制字幕（只翻译外语对白的部分）；没有则不烧录</source>
        <translation>Burns the forced subtitle in the language of the sound (the parts in other languages only); nothing when there is none</translation>
    </message>
    <message>
        <source>(默认)</source>
        <translation>(default)</translation>
    </message>
    <message>
        <source>(听障)</source>
        <translation>(SDH)</translation>
    </message>
    <message>
        <source>(评论)</source>
        <translation>(commentary)</translation>
    </message>
    <message>
        <source>自动</source>
        <translation>Automatic</translation>
    </message>
    <message>
        <source>按目标格式和预置方案决定</source>
        <translation>As the profile&apos;s format and device decide</translation>
    </message>
    <message>
        <source>全部</source>
        <translation>All</translation>
    </message>
    <message>
        <source>无</source>
        <translation>None</translation>
    </message>
    <message>
        <source>全部保留</source>
        <translation>Keep all</translation>
    </message>
    <message>
        <source>烧录 %1</source>
        <translation>Burn in %1</translation>
    </message>
</context>
<context>
    <name>qv::shell::TTaskCommands</name>
    <message>
        <source>已恢复 %1 个项目</source>
        <translation>%1 item(s) restored</translation>
    </message>
    <message>
        <source>打开输出目录</source>
        <translation>Open output folder</translation>
    </message>
    <message>
        <source>重新转换</source>
        <translation>Convert again</translation>
    </message>
    <message>
        <source>总进度 %1%, 剩余时间: %2</source>
        <translation>Overall %1%, time left: %2</translation>
    </message>
    <message numerus="yes">
        <source>%n 个文件已在列表中（%1）— 再次添加？</source>
        <translation>
            <numerusform>&apos;%1&apos; is already in the list — add again?</numerusform>
            <numerusform>%n files are already in the list (&apos;%1&apos;, …) — add again?</numerusform>
        </translation>
    </message>
    <message>
        <source>已恢复 %1 个项目，保存的列表其余部分已损坏；副本保存为 %2</source>
        <translation>%1 rows restored, the rest of the saved list was damaged; a copy is kept as %2</translation>
    </message>
</context>
</TS>
