<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="zh_CN">
<context>
    <name>qv::shell::TFrmMain</name>
    <message>
        <source>以下位置无法写入，设置、日志和任务列表将不会保存在那里：</source>
        <translation>These places cannot be written to; the settings, the log and the task list will not be kept there:</translation>
    </message>
    <message>
        <source>请添加文件</source>
        <translation>Please add files</translation>
    </message>
    <message>
        <source>点击工具栏上的“添加文件...”，选择要转换的视频、音频或图片</source>
        <translation>Click "Add File..." on the toolbar to choose the videos, audio or pictures to convert</translation>
    </message>
    <message>
        <source>添加文件...</source>
        <translation>Add File...</translation>
    </message>
    <message>
        <source>添加目录...</source>
        <translation>Add Folder...</translation>
    </message>
    <message>
        <source>属性</source>
        <translation>Properties</translation>
    </message>
    <message>
        <source>后台运行</source>
        <translation>Run in Background</translation>
    </message>
    <message>
        <source>退出</source>
        <translation>Exit</translation>
    </message>
    <message>
        <source>移除</source>
        <translation>Remove</translation>
    </message>
    <message>
        <source>清空</source>
        <translation>Clear</translation>
    </message>
    <message>
        <source>播放输出的文件</source>
        <translation>Play Output File</translation>
    </message>
    <message>
        <source>转换全部项目</source>
        <translation>Convert All</translation>
    </message>
    <message>
        <source>暂停全部项目</source>
        <translation>Pause All</translation>
    </message>
    <message>
        <source>停止全部项目</source>
        <translation>Stop All</translation>
    </message>
    <message>
        <source>设置</source>
        <translation>Settings</translation>
    </message>
    <message>
        <source>帮助</source>
        <translation>Help</translation>
    </message>
    <message>
        <source>检查更新...</source>
        <translation>Check for Updates...</translation>
    </message>
    <message>
        <source>关于 Quorvia Video Converter</source>
        <translation>About Quorvia Video Converter</translation>
    </message>
    <message>
        <source>打开 Quorvia Video Converter</source>
        <translation>Open Quorvia Video Converter</translation>
    </message>
    <message>
        <source>不进行任何操作</source>
        <translation>Do Nothing</translation>
    </message>
    <message>
        <source>退出程序</source>
        <translation>Exit the Program</translation>
    </message>
    <message>
        <source>关闭计算机</source>
        <translation>Shut Down the Computer</translation>
    </message>
    <message>
        <source>文件(&amp;F)</source>
        <translation>&amp;File</translation>
    </message>
    <message>
        <source>编辑(&amp;E)</source>
        <translation>&amp;Edit</translation>
    </message>
    <message>
        <source>动作(&amp;A)</source>
        <translation>&amp;Action</translation>
    </message>
    <message>
        <source>转换完成后</source>
        <translation>When Conversion Ends</translation>
    </message>
    <message>
        <source>工具(&amp;T)</source>
        <translation>&amp;Tools</translation>
    </message>
    <message>
        <source>帮助(&amp;H)</source>
        <translation>&amp;Help</translation>
    </message>
    <message>
        <source>工具栏</source>
        <translation>Toolbar</translation>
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
        <translation>Target Profile</translation>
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
        <source>任务信息</source>
        <translation>Task</translation>
    </message>
    <message>
        <source>资源推荐</source>
        <translation>Recommended</translation>
    </message>
    <message>
        <source>预置方案：</source>
        <translation>Profile:</translation>
    </message>
    <message>
        <source>预置选项：</source>
        <translation>Options:</translation>
    </message>
    <message>
        <source>视频分辨率：</source>
        <translation>Resolution:</translation>
    </message>
    <message>
        <source>视频质量：</source>
        <translation>Video quality:</translation>
    </message>
    <message>
        <source>音频质量：</source>
        <translation>Audio quality:</translation>
    </message>
    <message>
        <source>输出目录：</source>
        <translation>Output folder:</translation>
    </message>
    <message>
        <source>名称：</source>
        <translation>Name:</translation>
    </message>
    <message>
        <source>字幕：</source>
        <translation>Subtitles:</translation>
    </message>
    <message>
        <source>分割：</source>
        <translation>Split:</translation>
    </message>
    <message>
        <source>请选择预置方案</source>
        <translation>Please choose a profile</translation>
    </message>
    <message>
        <source>浏览...</source>
        <translation>Browse...</translation>
    </message>
    <message>
        <source>打开...</source>
        <translation>Open...</translation>
    </message>
    <message>
        <source>共有 %d 个项目</source>
        <translation>%d items in all</translation>
    </message>
    <message>
        <source>&lt;和输入目录一致&gt;</source>
        <translation>&lt;Same as input folder&gt;</translation>
    </message>
    <message>
        <source>是否更改当前选中项目的输出格式或输出目录？</source>
        <translation>Change the output format or output folder of the selected item?</translation>
    </message>
    <message>
        <source>使用的输出路径和系统设置中保存的输出路径不一致，是否保存当前路径作为默认值？</source>
        <translation>The output folder in use differs from the one saved in the settings. Save the current folder as the default?</translation>
    </message>
    <message>
        <source>显示：全部</source>
        <translation>Show: all</translation>
    </message>
    <message>
        <source>显示：等待</source>
        <translation>Show: waiting</translation>
    </message>
    <message>
        <source>显示：失败</source>
        <translation>Show: failed</translation>
    </message>
    <message>
        <source>显示：已完成</source>
        <translation>Show: finished</translation>
    </message>
    <message>
        <source>显示的项目</source>
        <translation>Rows shown</translation>
    </message>
    <message>
        <source>任务列表</source>
        <translation>Task list</translation>
    </message>
    <message>
        <source>预置方案</source>
        <translation>Profile</translation>
    </message>
    <message>
        <source>视频分辨率</source>
        <translation>Video resolution</translation>
    </message>
    <message>
        <source>视频质量</source>
        <translation>Video quality</translation>
    </message>
    <message>
        <source>音频质量</source>
        <translation>Audio quality</translation>
    </message>
    <message>
        <source>输出目录</source>
        <translation>Output folder</translation>
    </message>
    <message>
        <source>总进度</source>
        <translation>Overall progress</translation>
    </message>
    <message>
        <source>预览</source>
        <translation>Preview</translation>
    </message>
</context>
<context>
    <name>qv::shell::TProfileTreeCombo</name>
    <message>
        <source>请选择预置方案</source>
        <translation>Please choose a profile</translation>
    </message>
</context>
</TS>
