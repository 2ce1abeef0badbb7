{{/*
The labels of every object: those of deploy/kubernetes/base, Helm's own, and commonLabels
(which cannot replace the others). Call with (dict "ctx" $ "extra" (dict ...)).
*/}}
{{- define "vellomir.labels" -}}
{{- $ctx := .ctx -}}
{{- $labels := dict
  "app.kubernetes.io/name" "vellomir"
  "app.kubernetes.io/part-of" "vellomir"
  "app.kubernetes.io/instance" $ctx.Release.Name
  "app.kubernetes.io/managed-by" $ctx.Release.Service
  "app.kubernetes.io/version" $ctx.Chart.AppVersion
  "helm.sh/chart" (printf "%s-%s" $ctx.Chart.Name $ctx.Chart.Version | replace "+" "_")
-}}
{{- $labels = merge $labels (.extra | default (dict)) (deepCopy $ctx.Values.commonLabels) -}}
{{- toYaml $labels -}}
{{- end -}}

{{/*
An image reference: REGISTRY/REPOSITORY:TAG, with @DIGEST appended when one is set. Call with
(dict "image" .Values.image "what" "image" "tag" DEFAULT-TAG).
*/}}
{{- define "vellomir.image" -}}
{{- $image := .image -}}
{{- $name := $image.repository -}}
{{- if $image.registry -}}
{{- $name = printf "%s/%s" $image.registry $image.repository -}}
{{- end -}}
{{- $tag := $image.tag | default .tag -}}
{{- if and (not $tag) (not $image.digest) -}}
{{- fail (printf "%s: set a tag or a digest" .what) -}}
{{- end -}}
{{- if $tag -}}
{{- $name = printf "%s:%s" $name $tag -}}
{{- end -}}
{{- if $image.digest -}}
{{- $name = printf "%s@%s" $name $image.digest -}}
{{- end -}}
{{- $name -}}
{{- end -}}

{{/* The image and pull policy lines of a container. Same arguments as vellomir.image. */}}
{{- define "vellomir.imageLines" -}}
image: {{ include "vellomir.image" . }}
{{- with .image.pullPolicy }}
imagePullPolicy: {{ . }}
{{- end }}
{{- end -}}

{{/*
The pod template's labels: the selector's "app" and the workload's podLabels, which may not
replace it. Call with (dict "app" NAME "podLabels" MAP "what" VALUE-PATH).
*/}}
{{- define "vellomir.podLabels" -}}
{{- if hasKey .podLabels "app" -}}
{{- fail (printf "%s: \"app\" is the selector's label (%s) and cannot be set" .what .app) -}}
{{- end -}}
{{- toYaml (merge (dict "app" .app) (deepCopy .podLabels)) -}}
{{- end -}}

{{/* The lines every locked-down container has (no capability, nothing written). */}}
{{- define "vellomir.lockedDown" -}}
securityContext:
  allowPrivilegeEscalation: false
  readOnlyRootFilesystem: true
  capabilities:
    drop: ["ALL"]
{{- end -}}

{{/* The driver's logging and extra arguments, a YAML list, or nothing. Call with a workload's values. */}}
{{- define "vellomir.driverExtraArgs" -}}
{{- $args := list -}}
{{- if eq .logFormat "json" -}}
{{- $args = append $args "--logging-format=json" -}}
{{- end -}}
{{- $args = concat $args .extraArgs -}}
{{- if $args -}}
{{- toYaml $args -}}
{{- end -}}
{{- end -}}
